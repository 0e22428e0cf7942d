// Another user's child finds the checkout closed, as a checkout in a folder
// of mode 0700 is to every user but its owner; this process still sees it.
// Another user's connections reach a socket as that user would.

#include "child_as_user.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "machine/unix_socket.h"
#include "support/temp_machine.h"

namespace {

// Whether this process may make a mount namespace of its own (a child tries).
bool namespaces_allowed() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(newcomer_other_user, FindsTheCheckoutClosedAsInAFolderOfMode0700) {
    if (!namespaces_allowed()) GTEST_SKIP() << "no mount namespace of its own: the checkout is seen as it is";
    const std::string seen = test_support::in_child_as(65534, 65534, [] {
        std::string out;
        for (const char* tree : {VX_CHECKOUT_SOURCE_DIR, VX_CHECKOUT_BUILD_DIR})
            out += ::access(tree, X_OK) == 0 ? "open " : errno == EACCES ? "closed " : "error ";
        out += ::access("/tmp", W_OK | X_OK) == 0 ? "/tmp open" : "/tmp closed";
        return out;
    });
    EXPECT_EQ(seen, "closed closed /tmp open");
    // Root's child, and this process, see it as it is.
    EXPECT_EQ(test_support::in_child_as(0, 0, [] {
        return std::to_string(::access(VX_CHECKOUT_SOURCE_DIR "/CMakeLists.txt", R_OK));
    }), "0");
    EXPECT_EQ(::access(VX_CHECKOUT_BUILD_DIR "/CMakeCache.txt", R_OK), 0);
}

// A child is waited for as long as it tells of progress, however long that
// is, and ended once it has told none for its bound.
TEST(ChildAs, IsWaitedForWhileItGoesOnAndEndedOnceItStalls) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::chrono::milliseconds step;  // between its reports
        const char* text;
    };
    const Case cases[] = {
        {"steps within the bound, the whole past it", 50ms, "done"},
        {"a step past the bound", 1500ms, "child told no progress for 500 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ChildAs child(0, 0, [&c] {
            for (auto spent = 0ms; spent < 1500ms; spent += c.step) {
                std::this_thread::sleep_for(c.step);
                test_support::report_progress();
            }
            return std::string("done");
        }, 500ms);
        EXPECT_EQ(child.result(), c.text);
    }
}

// The child connects by itself (no allocation after its fork), through the
// socket's folder as the user opens it: a socket at any depth is reached,
// one in a folder closed to the user is not; the server sees the user.
TEST(ConnectionsAs, AreTheUsersAndReachOnlyWhatTheUserMay) {
    struct Case {
        const char* name;
        std::string folder;  // under the machine's root
        mode_t mode;
        std::size_t reached;
    };
    const Case cases[] = {
        {"an open folder", "open", 0755, 3},
        {"deeper than a socket address holds", "open/" + std::string(120, 'd'), 0755, 3},
        {"a folder closed to the user", "closed", 0700, 0},
    };
    TempMachine m;
    ::chmod(m.root().c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = m.root() / c.folder;
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), c.mode);
        const machine::UnixSocket server = machine::UnixSocket::listen(folder / "s.sock", 0666);
        ASSERT_TRUE(server.valid());
        const std::vector<int> made = test_support::connections_as(65534, 65534, folder / "s.sock", 3);
        EXPECT_EQ(made.size(), c.reached);
        for (const int fd : made) {
            const int accepted = ::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            ucred peer{};
            socklen_t size = sizeof peer;
            EXPECT_EQ(::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &peer, &size), 0);
            EXPECT_EQ(peer.uid, 65534u);
            ::close(accepted);
            ::close(fd);
        }
    }
}

}  // namespace
