#pragma once
// The machine's drive letters as they are now. machine.ini names the letters
// a boot starts with; the kernel host adds the letters of disks attached at
// run time, takes them away again on removal, and publishes the whole table
// in run/drives, so every process of the machine sees the same letters.
// Without a published table (no kernel host, or the kernel runs in-process)
// the letters are machine.ini's.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "machine/machine.h"

namespace machine {

struct DriveEntry {
    std::uint32_t disk = 0;
    std::uint32_t partition = 1;
    bool removable = false;
    // False for a removable drive whose disk is gone: the letter stays, its
    // files are not there (ERROR_NOT_READY).
    bool present = true;
};

using DriveTable = std::map<char, DriveEntry>;  // 'A'..'Z'

// machine.ini's letters, each present.
DriveTable configured_drives(const MachineConfig& config);

// The published table when there is one a kernel host wrote (see
// run_trust.h) and it reads back whole; else nullopt.
std::optional<DriveTable> published_drives(const Machine& machine);

// The current machine's letters now: published, else configured (none
// without a machine). Reads run/drives on every call.
DriveTable current_drives();

// Writes the table to run/drives in one rename, so a reader sees the old
// table or the new one. False with `error` set when it could not.
bool publish_drives(const Machine& machine, const DriveTable& table, std::string& error);

// One table line ("G 1 1 removable present") and back; nullopt for a line
// that is not exactly that form.
std::string drive_line(char letter, const DriveEntry& entry);
std::optional<std::pair<char, DriveEntry>> parse_drive_line(const std::string& line);

}  // namespace machine
