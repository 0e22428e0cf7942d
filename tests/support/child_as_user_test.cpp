// Another user's child finds the checkout closed, as a checkout in a folder
// of mode 0700 is to every user but its owner; this process still sees it.

#include "child_as_user.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

}  // namespace
