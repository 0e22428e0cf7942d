#pragma once
// A kernel host booted afresh on an empty machine for one benchmark row:
// this build's program, or the one the environment variable
// VX_BENCH_VXMACHINE names (an older build, to compare).

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/daemon_fixture.h"
#include "support/temp_machine.h"

class FreshHost {
public:
    // Settled a second after it listens, before the row measures it.
    explicit FreshHost(const std::filesystem::path& built) : host_(program(built), machine_.root()) {
        if (host_.ready()) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    bool ready() const { return host_.ready(); }
    pid_t pid() const { return host_.pid(); }
    const TempMachine& machine() const { return machine_; }

private:
    static std::filesystem::path program(const std::filesystem::path& built) {
        const char* other = std::getenv("VX_BENCH_VXMACHINE");
        return other && *other ? other : built;
    }

    TempMachine machine_{"[boot]\nAlg00 = builtin:test\n"};
    DaemonProcess host_;
};
