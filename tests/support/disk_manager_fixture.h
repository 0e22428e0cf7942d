#pragma once
// The disk manager on the in-process machine: disk 0 is the boot disk with
// FAT volumes on its active C: and on its logical E:, disk 1 a second disk
// (F:), a module folder holding a small BOOTCODE.BIN, a host whose VXFS is
// the smallest the library makes, and a file locker port that records what
// it is told. Later suites reuse pending_install() to start from a
// transaction begun on this machine through the real kernel and driver.
// A suite that asks for it gets the machine's own file locker beside FAT
// in every boot, and a crash at the moment a window unlocks it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "disk/disk_manager.h"
#include "disk_machine_fixture.h"
#include "host_double.h"
#include "vxlx/auth_data.h"

struct RecordingLockerPort;

namespace machine {
class RsvlockDriver;
}

class DiskManagerFixture : public DiskMachineFixture {
protected:
    static constexpr std::uint64_t c_first = 2048, c_count = 40960;
    static constexpr std::uint64_t e_first = 63489, e_count = 32768;

    void SetUp() override;
    void TearDown() override;

    HostDouble& host() { return *host_; }
    // A disk manager of this process on the fixture's device.
    std::unique_ptr<VXLX_disk_manager> make_manager();
    // The driver's first algorithm and the fixture's install key.
    DWORD alg_id() const { return alg_id_; }
    VXLX_auth_data& key() { return key_; }

    // begin_new_install (DBID 0x11, MID 0x22) on `manager`: the event set,
    // VXFS mounted on its temporary host file, the key in the driver.
    void pending_install(VXLX_disk_manager& manager);
    // pending_install, then commit_install.
    void install(VXLX_disk_manager& manager);

    // BOOTCODE.BIN of `bytes` bytes in the module folder (a counting pattern).
    void write_boot_code(std::size_t bytes);
    std::filesystem::path module_dir() const { return module_dir_; }
    // What the locker port was told, in order (1 lock, 2 unlock).
    std::vector<std::uint32_t> locker_messages() const;
    void clear_locker_messages();
    // The machine's own file locker (machine/rsvlock_driver.h) in this boot
    // and every later one, its switch as the registry keeps it; the
    // recording port still hears each message, after the locker's device.
    void install_locker_driver();
    machine::RsvlockDriver& locker_driver() { return *locker_drivers_.back(); }
    // When the next unlock reaches the port, the power goes off: the boot
    // is halted and no call of this process reaches a kernel again until
    // reboot_machine(), so nothing the window does afterwards persists.
    void crash_at_next_unlock();
    // Sector 0 of the boot disk as it is on the image.
    std::array<std::uint8_t, 512> boot_sector0() { return raw_sector(0, 0); }

    // The power switch and a fresh boot over the same images and registry:
    // the pre-boot hand-over of key() under alg_id() when asked (else the
    // driver starts without a key), the algorithm driver,
    // the driver, disks 0 and 1 with their letters and in the driver's
    // table, and the FAT driver serving this process's file calls again.
    void reboot_machine(bool hand_over_key = true);
    // Takes the boot disk's VXFS image off disk 0's image file (into the
    // machine folder) and expects fsck.fat to find nothing but the two
    // volume labels the VXFS carries by design.
    void expect_boot_vxfs_clean();
    // The driver's filter of that disk in the current boot.
    vxdrv_device_extension* current_filter(ULONG number);
    machine::SimDisk* current_disk(ULONG number);

private:
    std::unique_ptr<HostDouble> host_;
    std::shared_ptr<RecordingLockerPort> locker_;
    std::filesystem::path module_dir_;
    DWORD alg_id_ = 0;
    VXLX_auth_data key_;
    std::vector<std::shared_ptr<machine::FatFileSystem>> file_systems_;
    std::vector<std::shared_ptr<machine::RsvlockDriver>> locker_drivers_;
    void load_locker_driver(machine::FatFileSystem& fs);
};
