#pragma once
// What this process's other threads are doing, from /proc: whether they
// sleep in the kernel, for a test that forks. A child forked while another
// thread is inside the allocator (or holds another lock the child needs)
// can wait for it forever; a thread asleep in a system call is inside none.

#include <sys/types.h>

#include <chrono>

namespace test_support {

// The calling thread's id, as /proc/self/task names it.
pid_t own_thread_id();

// True once thread `tid` of this process sleeps waiting for input (in poll,
// read, recv or epoll_wait); false when it did not within `limit`. For a
// test that forks while that thread's request is under way.
bool waits_for_input(pid_t tid, std::chrono::milliseconds limit);

// True once every other thread of this process was seen asleep in the
// kernel in two looks a moment apart; false when some thread still ran at
// `limit` (one that never rests).
bool others_asleep(std::chrono::milliseconds limit);

// fork(), once the other threads sleep (others_asleep): for a test whose
// process has threads of a server under test when it forks a child that
// does more than system calls. No quiet moment within `limit`: no child,
// -1 with errno EBUSY and a failure of the running test, which fails
// instead of risking a child that waits for good on a lock another thread
// held.
pid_t fork_when_others_sleep(std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace test_support
