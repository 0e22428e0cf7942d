#pragma once
// Another process's memory read as an attacker with a memory dump would read
// it: every readable mapping of /proc/PID/maps through /proc/PID/mem (root,
// or the owner with ptrace rights), pages never touched left out, and the
// secrets counted in each of their forms (secret_residue.h's). The live
// check of the machine's processes and scripts/demo's `memory:` line.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "secret_residue.h"

struct SecretToFind {
    std::string name;  // "the disk key"
    std::vector<SecretForm> forms;
};

struct CopyFound {
    std::string secret;
    std::string form;
    std::string region;  // the mapping's name, "[heap]", or "anonymous"
    std::uint64_t address;
};

struct ProcessMemory {
    pid_t pid = 0;
    std::string program;  // the executable's file name
    bool read = false;    // false: the process was gone or its memory closed to us
    std::uint64_t bytes_read = 0;
    std::vector<CopyFound> copies;

    std::size_t count(const std::string& secret) const;
};

// Each occurrence of each form in the process's memory is one copy.
ProcessMemory read_process_memory(pid_t pid, const std::vector<SecretToFind>& secrets);

// The machine's processes: its kernel host (run/vxmachine.pid) and every
// process started with VX_MACHINE naming its root, this one and those it was
// started from left out.
std::vector<pid_t> machine_processes(const std::filesystem::path& root);

// The processes read and the copies found where, on one line:
// "7 processes read (312 MiB); the password: none; the disk key: 2 in vxmachine".
std::string memory_summary(const std::vector<ProcessMemory>& processes,
                           const std::vector<SecretToFind>& secrets);
// Each copy with its process, region and form, one per line.
std::string memory_details(const std::vector<ProcessMemory>& processes);
