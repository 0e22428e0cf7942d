#pragma once
// The FAT file system driver of a boot: it registers with the kernel layer
// and mounts every volume device whose first sector is a FAT boot sector
// that fits the volume (partitions, the driver's vault volume); other
// volumes fall to RAW. Each request on a file is served at once by IRPs to
// the volume device below (so drive-letter I/O crosses the filters above
// the disk): only FAT and folder sectors are kept between requests, written
// through (fat_kept_sectors.h), never file data. Answers creates, cleanup,
// close, read, write (no-buffering transfers must be whole sectors), file
// and volume information, directory queries, flush, and the FSCTLs lock,
// unlock, dismount and retrieval pointers.
//
// The object returned by install() must outlive the boot's running, as the
// DiskBus does: destroy it after halt().

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nt/file_system.h"
#include "nt/kernel.h"

namespace machine {

class RsvlockDriver;

class FatFileSystem {
public:
    struct Options {
        std::u16string driver_name = u"Fastfat";
        // At most this many extents per FSCTL_GET_RETRIEVAL_POINTERS answer
        // (0: as many as the buffer holds), so tests reach the continuation.
        std::uint32_t extent_cap = 0;
    };

    // Loads the driver into `kernel` and registers it; null when the driver
    // could not be loaded.
    static std::shared_ptr<FatFileSystem> install(nt::Kernel& kernel, Options options);
    static std::shared_ptr<FatFileSystem> install(nt::Kernel& kernel) {
        return install(kernel, Options{});
    }
    ~FatFileSystem();

    void set_extent_cap(std::uint32_t cap);
    // The locker driver whose switch this file system keeps (rsvlock_driver.h):
    // set before the first open, as the host loads it beside the file system.
    void set_locker_driver(std::shared_ptr<const RsvlockDriver> locker);
    std::size_t mounts() const;  // successful mounts, ever

    // ---- for the driver's dispatch routine ------------------------------
    struct Mount;
    const RsvlockDriver* locker_driver() const { return locker_.get(); }
    NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp);

private:
    explicit FatFileSystem(Options options);
    NTSTATUS mount(PIRP irp);
    void retire(Mount* mount);

    Options options_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT control_ = nullptr;
    mutable std::mutex mutex_;
    std::size_t mount_count_ = 0;
    std::shared_ptr<const RsvlockDriver> locker_;
    std::vector<std::unique_ptr<Mount>> mounts_;
};

}  // namespace machine
