// Whether other threads rest, as a test about to fork asks it, and a fork
// that finds no rest refused.

#include "thread_states.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A second thread first spins and then sleeps in poll() on an empty pipe, and the helpers are
// asked about it in both states. The byte written at the end wakes it so that it can be joined.
TEST(ThreadStates, ARunningThreadIsNoRestAndNoForkAndOneWaitingForInputIs) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> spin{true};
    std::thread other([&] {
        tid = test_support::own_thread_id();
        while (spin) {
        }
        pollfd ready{fds[0], POLLIN, 0};
        (void)::poll(&ready, 1, 10000);
    });
    while (tid == 0) std::this_thread::yield();
    EXPECT_FALSE(test_support::others_asleep(50ms)) << "while it spins";
    EXPECT_FALSE(test_support::waits_for_input(tid, 50ms)) << "while it spins";
    pid_t child = 0;
    // Catches the failure that the refused fork reports, which would otherwise fail this test.
    EXPECT_NONFATAL_FAILURE(child = test_support::fork_when_others_sleep(50ms), "not forked");
    // Should a fork happen after all, the child leaves here without running the rest of the test.
    if (child == 0) ::_exit(0);
    // Saved before waitpid or an expectation can change it.
    const int error = errno;
    if (child > 0) ::waitpid(child, nullptr, 0);
    EXPECT_EQ(child, -1) << "forked beside a running thread";
    EXPECT_EQ(error, EBUSY);
    spin = false;
    EXPECT_TRUE(test_support::waits_for_input(tid, 5s));
    EXPECT_TRUE(test_support::others_asleep(5s));
    (void)!::write(fds[1], "x", 1);
    other.join();
    EXPECT_TRUE(test_support::others_asleep(1s)) << "alone";
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
