#pragma once
// A throw-away machine directory for tests: made under /tmp with mode 0755
// (a forked child that drops its uid can still reach run/), given the
// machine.ini text the test wants, and made the process's current machine
// (VX_MACHINE too, for child processes) until it goes out of scope, when the
// previous machine comes back and the directory is removed.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace machine {
class Machine;
}

class TempMachine {
public:
    // A bad machine.ini makes the test fail (machine() is then null).
    explicit TempMachine(std::string_view machine_ini = {});
    ~TempMachine();
    TempMachine(const TempMachine&) = delete;
    TempMachine& operator=(const TempMachine&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

    // The real path as a UTF-16 Linux path the platform layer accepts.
    std::u16string wide(std::string_view relative = {}) const;

    // Rewrites machine.ini and reopens the machine from it.
    void reload(std::string_view machine_ini);

    const machine::Machine* machine() const;

    // Makes the registry's file, log and index readable by others, as stores
    // were before they were their owner's alone: a plain user's process on a
    // machine with no kernel host then reads the store itself.
    void open_registry_to_others() const;

private:
    void open();

    std::filesystem::path root_;
    std::unique_ptr<machine::Machine> previous_;
    std::string previous_env_;
    bool had_env_ = false;
};
