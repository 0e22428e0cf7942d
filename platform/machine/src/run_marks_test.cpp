// The kernel host's marks in run/ are believed only while the host that
// wrote them runs: not after it ended, whoever has its pid since.

#include "machine/run_marks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "machine/machine.h"

namespace machine {
namespace {

// A machine directory of its own, removed at the end.
struct ScratchMachine {
    ScratchMachine() {
        char name[] = "/tmp/vx-marks-XXXXXX";
        root = ::mkdtemp(name) ? name : "";
        auto opened = Machine::open(root);
        EXPECT_TRUE(opened.machine) << opened.error;
        machine = std::move(opened.machine);
    }
    ~ScratchMachine() { std::filesystem::remove_all(root); }
    std::filesystem::path root;
    std::unique_ptr<Machine> machine;
};

TEST(RunMarks, hold_AMarkIsBelievedOnlyWhileTheHostThatSetItRuns) {
    enum class Host { none, running, ended, pid_reused };
    struct Case {
        const char* name;
        Host host;
        bool believed;
    };
    const Case cases[] = {
        {"no host ever wrote its pid", Host::none, false},
        {"the host runs", Host::running, true},
        {"the host ended without clearing run/", Host::ended, false},
        {"its pid now a live process's (this test's)", Host::pid_reused, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchMachine m;
        std::string error;
        ASSERT_TRUE(set_run_mark(*m.machine, RunMark::waits_at_preboot, true, error)) << error;
        int held = -1;
        if (c.host == Host::running || c.host == Host::ended) {
            held = publish_host_pid(*m.machine, error);
            ASSERT_GE(held, 0) << error;
            std::string pid;
            std::ifstream(m.root / "run/vxmachine.pid") >> pid;
            EXPECT_EQ(pid, std::to_string(::getpid()));
        }
        if (c.host == Host::ended) ::close(held);
        if (c.host == Host::pid_reused) std::ofstream(m.root / "run/vxmachine.pid") << ::getpid() << "\n";
        EXPECT_EQ(run_mark_set(*m.machine, RunMark::waits_at_preboot), c.believed);
        if (c.host == Host::running) ::close(held);
    }
}

}  // namespace
}  // namespace machine
