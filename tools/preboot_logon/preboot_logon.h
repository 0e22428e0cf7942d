#pragma once
// The pre-boot stand-in's logon: what the boot code does between power-on
// and the Windows loader, on the images of a halted machine. It reads the
// boot record, the boot image chain and the disk information off the raw
// boot disk, serves the vault file system to the client library from a
// kernel of its own, logs the user on through the installation's token
// module, checks the unlocked disk key against the disk's check value,
// records who logged on, and hands back the hook record for the driver.
// A recovery file stands in for the user with the machine key.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/preboot_output.h"
#include "vxlx/auth_data.h"
#include "vxlx/secure.h"
#include "win32/types.h"

struct VXLX_host;

namespace preboot_logon {

// Exit codes of vxpreboot-logon (tools/README.md has the table).
enum Exit : int {
    exit_ok = 0,
    exit_failure = 1,         // the stand-in itself failed (environment, files)
    exit_usage = 2,
    exit_no_boot_record = 3,  // sector 0 carries none: the machine boots without one
    exit_bad_boot_record = 4, // another version, or a broken boot image chain
    exit_bad_disk_info = 5,   // disk information or VXFS map damaged
    exit_bad_vxfs = 6,        // the vault file system or its datastore cannot be read
    exit_unknown_user = 7,
    exit_logon_refused = 8,   // wrong password or a user that may not log on
    exit_key_mismatch = 9,    // the unlocked key is not the disk's
    exit_bad_recovery = 10,   // a recovery file of another length or tag
};

// Forms when the VXFS holds no hook flags file.
inline constexpr std::uint8_t default_forms = machine::preboot::form_low_memory;

// The hand-over block: this marker, then the user id (u32, 0 for a recovery).
inline constexpr char handover_marker[4] = {'V', 'X', 'P', 'B'};
inline constexpr std::uint8_t handover_length = 8;
inline constexpr std::uint8_t emergency_boot_flag = 0x80;

inline constexpr std::size_t recovery_file_size = 636;
inline constexpr char recovery_tag[16] = "LxKrdRecovery_1";

struct Request {
    std::u16string install_folder;   // Windows form, the machine's installation
    std::u16string user;             // logon name (password route)
    vxlx::SecureBytes password;      // UTF-16LE, no terminator
    std::filesystem::path recovery;  // non-empty: the recovery route
};

struct Outcome {
    int code = exit_failure;
    std::string message;              // one line, no secret
    std::string banner;               // the boot image's display characters
    vxlx::SecureBytes output;         // encode_output's bytes, on exit_ok only
};

// Runs on the current machine's boot disk (the lowest-numbered disk).
Outcome run(const machine::Machine& machine, Request& request);

// The disk key's check value as the driver computes it, with the algorithm
// module of the host's slot for `algorithm_id`; throws the slot's codes.
std::uint64_t key_check_value(VXLX_host& host, DWORD algorithm_id, VXLX_auth_data& key);

}  // namespace preboot_logon
