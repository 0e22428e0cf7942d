// The kernel host's marks in run/ are believed only while the host that
// wrote them runs: not after it ended, whoever has its pid since.

#include "machine/run_marks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "machine/machine.h"
#include "support/child_as_user.h"

namespace machine {
namespace {

// A machine directory of its own, removed at the end.
struct ScratchMachine {
    ScratchMachine() {
        char name[] = "/tmp/vx-marks-XXXXXX";
        root = ::mkdtemp(name) ? name : "";
        ::chmod(root.c_str(), 0755);  // plain users read its run/ as on a machine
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

// A plain user may open the pid file to read it, and so take a read lock
// and either flock on it: none of them passes for the host's lock, before
// or after the host ends.
TEST(RunMarks, paths_APlainUsersLocksOnThePidFileNeverMakeADeadHostsMarksBelieved) {
    struct Case {
        const char* name;
        bool host_runs;
    };
    const Case cases[] = {{"the host runs", true}, {"the host ended without clearing run/", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchMachine m;
        std::string error;
        ASSERT_TRUE(set_run_mark(*m.machine, RunMark::disk_full, true, error)) << error;
        const int held = publish_host_pid(*m.machine, error);
        ASSERT_GE(held, 0) << error;
        if (!c.host_runs) ::close(held);
        const std::string believed = test_support::in_child_as(65533, 65533, [&]() -> std::string {
            const int fd = ::open((m.root / "run/vxmachine.pid").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return "cannot read the pid file";
            const int other = ::open((m.root / "run/vxmachine.pid").c_str(), O_RDONLY | O_CLOEXEC);
            struct flock shared{};
            shared.l_type = F_RDLCK;
            struct flock open_file_shared = shared;
            // Each it can take: which it gets depends on the host's lock.
            ::flock(fd, LOCK_EX | LOCK_NB);
            ::fcntl(fd, F_SETLK, &shared);
            ::fcntl(other, F_OFD_SETLK, &open_file_shared);
            return run_mark_set(*m.machine, RunMark::disk_full) ? "believed" : "not believed";
        });
        EXPECT_EQ(believed, c.host_runs ? "believed" : "not believed");
        EXPECT_EQ(run_mark_set(*m.machine, RunMark::disk_full), c.host_runs);
        if (c.host_runs) ::close(held);
    }
}

}  // namespace
}  // namespace machine
