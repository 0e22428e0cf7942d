#pragma once
// The machine's locker driver (RsvLock), which the system's file locker
// switch (set_file_lock) turns: the host loads it beside the FAT file system
// at every boot. It holds one machine-wide switch that keeps the host files
// of the vault volume and the boot image on the sectors they were mapped to.
// While it is on, the FAT file system refuses every change to them, whoever
// asks (fat_host_files.cpp). Two doors turn it, both open only to System and
// Administrators: the device \Device\RSVLOCK (\\.\RSVLOCK) with
// IOCTL_RSVLOCK_SET (a u32: 0 unlocks, any other value locks), and the
// filter port \SvaultrixFileLocker with the messages 1 (lock) and 2 (unlock).
// A lock is stored in the driver's service key, read at its start; an
// unlock lasts only its boot. Each boot starts locked unless the stored
// value is a well-formed 0, so a boot that ends inside one of the disk
// manager's windows, or a lost or damaged value, leaves the files guarded.

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "nt/kernel.h"

namespace machine {

inline constexpr ULONG IOCTL_RSVLOCK_SET = 0x2220CC;
inline constexpr std::uint32_t FILE_LOCKER_LOCK = 1;
inline constexpr std::uint32_t FILE_LOCKER_UNLOCK = 2;
// Where the switch is kept: value "Locked" (REG_DWORD) of this key.
inline constexpr char16_t rsvlock_service_key[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\RsvLock";

class RsvlockDriver {
public:
    // Loads the driver into `kernel` (its devices and the stored switch);
    // null when it could not be loaded. The object must outlive the boot's
    // running, as the file system's does.
    static std::shared_ptr<RsvlockDriver> install(nt::Kernel& kernel);

    bool locked() const { return locked_.load(std::memory_order_acquire); }
    // Turns the switch; what the doors call. A lock is stored first: when
    // the store fails its status is returned and the switch stays as it was.
    NTSTATUS set(bool locked);

    // A name the switch guards at a volume's root, in any case: the vault
    // volume's host file and its temporary, the boot image's host file and
    // its second name, and the boot image's temporary ("$VX<hex>.TMP").
    static bool guards(std::u16string_view name);

    // ---- for the driver's dispatch routine ------------------------------
    NTSTATUS dispatch(PIRP irp);

private:
    RsvlockDriver() = default;
    std::mutex turning_;  // a store and the switch it stands for move together
    std::atomic<bool> locked_{true};
};

}  // namespace machine
