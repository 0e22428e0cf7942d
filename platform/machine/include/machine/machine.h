#pragma once
// One simulated PC: a directory chosen by `--machine DIR` or VX_MACHINE,
// holding machine.ini, disks/, run/ and eventlog/. The process has at most
// one current machine; the platform layer reads its facts from it.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "machine/machine_config.h"

namespace machine {

class Machine {
public:
    struct OpenResult {
        std::unique_ptr<Machine> machine;  // null on failure
        std::string error;                 // names the file and line when the ini is bad
    };

    // Reads machine.ini (a missing file means all defaults) and makes the
    // working folders. Never returns a half-made machine.
    static OpenResult open(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }
    const MachineConfig& config() const { return config_; }
    std::filesystem::path disks_dir() const { return root_ / "disks"; }
    std::filesystem::path run_dir() const { return root_ / "run"; }
    std::filesystem::path eventlog_dir() const { return root_ / "eventlog"; }

private:
    Machine(std::filesystem::path root, MachineConfig config)
        : root_(std::move(root)), config_(std::move(config)) {}

    std::filesystem::path root_;
    MachineConfig config_;
};

// Makes run/sessions/ (sticky, open to all: each user's session-local named
// objects get a folder of their own there) when the caller may; best effort.
void make_sessions_dir(const std::filesystem::path& run_dir);
// Makes run/com/, where COM local servers publish their classes: owner root
// and the machine's administrators' group when run as root, sticky and
// group-writable (01775). True when it exists as a folder afterwards.
bool make_com_dir(const std::filesystem::path& run_dir, const MachineConfig& config);

// The machine directory from `--machine DIR` (or `--machine=DIR`) among the
// arguments, else from VX_MACHINE. Neither: nullopt and an error naming both.
std::optional<std::filesystem::path> machine_root_from(std::span<char* const> args,
                                                       std::string& error);

// For program entry points: resolves, opens and installs the machine, or
// prints the error to stderr and exits with status 2.
const Machine& require_machine(int argc, char** argv);

// The current machine: the one installed, else opened once from VX_MACHINE.
// Null when there is none or it failed to open (see current_machine_error).
// Thread-safe; the pointer stays valid until the next install_machine.
const Machine* current_machine();
std::string current_machine_error();

// Makes `m` current (null: none, and VX_MACHINE is looked at again on next
// use). Returns the previous one. For program start-up and test fixtures.
std::unique_ptr<Machine> install_machine(std::unique_ptr<Machine> m);

// The config of the current machine, or the defaults when there is none.
const MachineConfig& current_config();

}  // namespace machine
