#pragma once
// The kernel host's side of the pre-boot stand-in: it runs the stand-in's
// logon (vxpreboot-logon) on the halted machine's images with the password
// on its standard input, takes the hook record from its standard output,
// and its pre-boot step places the record, in the forms the record's hook
// flags ask for, before the driver's entry of the next boot; then forgets it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "machine/machine.h"
#include "nt/kernel.h"

namespace machine {

// Registers the step with set_preboot_step (once per process).
void install_preboot_handover();

struct PrebootLogon {
    enum class Result { booting, no_boot_record, refused };
    Result result = Result::refused;
    std::string message;  // the stand-in's one line, or why it could not run
};

// Runs the stand-in for `user` with `password` (UTF-8), or with the recovery
// file when `recovery` is not empty. On `booting` the record waits for the
// next boot's step; on `no_boot_record` the next boot is a plain one.
PrebootLogon run_preboot_logon(const Machine& machine, const std::string& user,
                               std::span<const std::uint8_t> password,
                               const std::filesystem::path& recovery);

// After the boot that took the record (`kernel`, the boot now running): the
// record placed in low memory is wiped there, as the driver's entry has
// taken it, and a record left in Int13Data, which the driver's entry has
// overwritten, leaves the registry's log too.
void settle_preboot_boot(nt::Kernel& kernel);

// Drops a record that waits (a boot that did not happen).
void forget_preboot_record();

// What the machine's boot disk (its lowest-numbered disk) asks of a start.
// A boot record in its sector 0 asks for a logon at pre-boot before anything
// boots, as at every power-on of the PC. A sector 0 that cannot be read
// stops the start: booted plainly, an encrypted disk would pass for a plain
// one. A machine without disks boots plainly.
enum class BootDiskStart { plain, asks_for_logon, unreadable };

// `error` says why when the sector cannot be read (the image and the reason).
BootDiskStart look_at_boot_disk(const Machine& machine, std::string& error);

}  // namespace machine
