// Whether other threads rest, as a test about to fork asks it.

#include "thread_states.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(ThreadStates, ARunningThreadIsNoRestAndOneWaitingForInputIs) {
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
