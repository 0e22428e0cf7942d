#pragma once
// A minimal file system over volume devices, for tests of drivers that open,
// lock and dismount volumes before a real file system exists, and the RAW
// file system of every boot. It mounts the volumes it is offered, counts
// opens, refuses FSCTL_LOCK_VOLUME while another handle is open (and every
// open while locked), and on FSCTL_DISMOUNT_VOLUME detaches from the VPB so
// the next open mounts again; requests it does not answer go to the volume.
// Its state belongs to the kernel it was installed on.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "nt/file_system.h"

namespace nt {

class StubFileSystem {
public:
    struct Options {
        std::u16string driver_name = u"StubFs";
        bool accept_names = true;  // false: only volume opens (RAW)
        bool register_it = true;   // false: mounted only as the fallback
    };

    // Loads the file system's driver on the live kernel and registers it.
    // The kernel owns the result; null when the driver could not be made.
    static StubFileSystem* install(const Options& options);

    std::size_t mounts() const;
    std::size_t opens() const;          // successful creates, ever
    std::size_t open_handles() const;   // handles open now, all volumes
    std::vector<ULONG> fs_controls() const;  // every FSCTL code received
    PDEVICE_OBJECT control_device() const { return control_; }

    // Layer-internal: the dispatch routine's view.
    struct Volume;
    NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp);

private:
    explicit StubFileSystem(const Options& options) : options_(options) {}
    NTSTATUS mount(PIRP irp);
    NTSTATUS volume_request(Volume& volume, PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS fs_control(Volume& volume, PDEVICE_OBJECT device, PIRP irp);

    Options options_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT control_ = nullptr;
    mutable std::mutex mutex_;
    std::size_t mounts_ = 0;
    std::size_t opens_ = 0;
    std::size_t open_handles_ = 0;
    std::vector<ULONG> fs_controls_;
};

}  // namespace nt
