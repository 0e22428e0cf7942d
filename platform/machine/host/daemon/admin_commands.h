#pragma once
// The admin socket's commands, one text line each, answered with "OK" or
// "ERROR <reason>" on the first line and key=value lines after it:
//
//   STATUS                                  boot_count, pid, disks; state=preboot while
//                                           the machine waits at pre-boot; power=lost
//                                           once an armed POWER_CUT has fired; disk=full
//                                           while a disk's last write found no room
//   ATTACH_DISK <n> <image> [<letter>:] [removable|fixed]
//                                           a USB disk (removable by default);
//                                           the letter names its first partition
//   REMOVE_DISK <n> [orderly|surprise]      orderly by default
//   POWER_CUT <n|all> <sectors> [<seed>]    power lost after that many sector writes;
//                                           the seed chooses what a write cache keeps
//   WRITE_CACHE <n> volatile|off            the disk's write cache for this boot
//   BAD_SECTORS <n> <first> <count>
//   DISK_FULL on|off                        the machine's disk has no room (every disk's
//                                           writes fail with STATUS_DISK_FULL), or has again
//   REBOOT [hard] [<hand-over low-memory file>]   halt, then a fresh kernel;
//                                           services get SHUTDOWN first unless hard
//                                           (a reboot after POWER_CUT is always hard);
//                                           without a file, an encrypted boot disk
//                                           waits at pre-boot ("OK", "state=preboot")
//   REBOOT PREBOOT <user>                   halt, the pre-boot logon with the password
//                                           on the next line, then boot with its record;
//                                           refused: the machine waits at pre-boot
//   PREBOOT <user>                          the logon again while waiting (password
//                                           on the next line)
//   REBOOT PREBOOT RECOVERY <file>          the same with a recovery file
//   HALT                                    power off and exit
//   SUSPEND | RESUME                        power event 4 / 0x12 to services accepting it
//   SERVICES                                one line per service: name, state, pid, start
//
// Command words ignore case; numbers are decimal or 0x hex.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>
#include <string>

#include "machine_host.h"
#include "preboot_handover.h"

namespace machine {

struct AdminHooks {
    // Around a reboot: the services and the data server stop before (the
    // services without a control when `hard`) and start after.
    std::function<void(bool hard)> before_reboot;
    std::function<void()> after_reboot;
    std::function<void()> halt;  // asks the daemon to power off and exit
    // A reboot that failed leaves no usable kernel: the daemon exits with an error.
    std::function<void(const std::string& why)> fatal;
    // The service manager's power event and listing.
    std::function<void(std::uint32_t event_type)> power_event;
    std::function<std::string()> services;
    // The line after the command (a password); false when none came.
    std::function<bool(std::vector<std::uint8_t>& line)> read_secret;
    // What the boot disk asks of a plain reboot (preboot_handover.h): a
    // logon at pre-boot, said to the user then, and waited for there; or
    // nothing, its sector 0 being unreadable (`why`), which fails the reboot.
    std::function<BootDiskStart(std::string& why)> boot_disk;
    // The pre-boot stand-in's logon on the halted machine (preboot_handover.h).
    std::function<PrebootLogon(const std::string& user, std::span<const std::uint8_t> password,
                               const std::filesystem::path& recovery)>
        preboot_logon;
};

std::string run_admin_command(MachineHost& host, const std::string& line,
                              const AdminHooks& hooks);

}  // namespace machine
