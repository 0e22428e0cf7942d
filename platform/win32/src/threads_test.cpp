// Thread ids and priorities: ids per thread and the test override,
// lowering the calling thread, reading it back, and what is refused.

#include "win32/threads.h"
#include "win32/threads_test_hooks.h"

#include <gtest/gtest.h>

#include <thread>

#include "win32/errors.h"

// Checks that priority changes and id overrides affect just the thread that makes them, and that a
// foreign handle and an unknown priority fail with different error codes. Lowering happens on a
// short-lived thread, because an unprivileged process usually cannot raise its priority again and
// later tests would inherit the change.
TEST(ThreadPriority, TheCallingThreadGoesBelowNormal) {
    if (GetThreadPriority(GetCurrentThread()) != THREAD_PRIORITY_NORMAL)
        GTEST_SKIP() << "the test runs at a lowered priority already";
    std::thread([] {
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_BELOW_NORMAL);
    }).join();
    // Only that thread was lowered.
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
}

TEST(ThreadPriority, OtherHandlesAndValuesAreRefused) {
    int other = 0;
    EXPECT_FALSE(SetThreadPriority(reinterpret_cast<HANDLE>(&other), THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // 3 matches no row of the level table, and values are not rounded to a neighbour.
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ThreadId, EachThreadHasItsOwnAndAnOverrideStaysOnItsThread) {
    const DWORD own = GetCurrentThreadId();
    DWORD other = 0;
    {
        win32::ScopedThreadId fixed(0x1234ABCD);
        EXPECT_EQ(GetCurrentThreadId(), 0x1234ABCDu);
        // A new thread starts with an empty override, so it reports its own id while the creator's
        // override is still in force.
        std::thread([&] { other = GetCurrentThreadId(); }).join();
    }
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, own);
    EXPECT_NE(other, 0x1234ABCDu);
    EXPECT_EQ(GetCurrentThreadId(), own);
}
