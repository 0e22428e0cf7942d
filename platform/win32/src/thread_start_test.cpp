// CreateThread: the stack each thread gets and gives back when it ends
// (waited for or not), what a handle tells, what is refused, the heap's free
// pages after a thread ends, the reaping thread ending once idle, and a
// forked child starting threads of its own.

#include "win32/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/thread_states.h"
#include "win32/errors.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;

// The mapping an address of this process lies in, as "from-to perms", or "".
std::string mapping_of(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::uintptr_t first = 0, end = 0;
        char dash = 0;
        std::string perms;
        in >> std::hex >> first >> dash >> end >> perms;
        if (address >= first && address < end) return line.substr(0, line.find(' ', line.find(' ') + 1));
    }
    return "";
}

std::string status_field(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    return "";
}

std::size_t default_stack() {
    pthread_attr_t attr;
    std::size_t size = 0;
    pthread_getattr_default_np(&attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

// Runs `body` on a thread of CreateThread's; the handle, or null.
HANDLE start(std::function<DWORD()>& body, SIZE_T stack = 0, DWORD flags = 0, DWORD* id = nullptr) {
    return CreateThread(
        nullptr, stack, [](LPVOID f) { return (*static_cast<std::function<DWORD()>*>(f))(); }, &body,
        flags, id);
}

// Uses about `bytes` of the stack in frames of 64 KiB; returns their count.
std::uint64_t deep(std::size_t bytes) {
    volatile char frame[64 << 10];
    std::memset(const_cast<char*>(frame), 1, sizeof frame);
    return frame[bytes % sizeof frame] + (bytes > sizeof frame ? deep(bytes - sizeof frame) : 0);
}

struct StackSeen {
    std::uintptr_t low = 0;
    std::size_t size = 0;
    std::string below;  // the mapping just under the stack
};

TEST(CreateThread, EachThreadRunsOnTheStackThePolicyGivesWithAGuardBelow) {
    const std::size_t fallback = default_stack();
    const std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    struct Case {
        const char* name;
        SIZE_T asked;
        DWORD flags;
        std::size_t expected;
    };
    const Case cases[] = {
        {"the default", 0, 0, fallback},
        {"a commit below the default", 256 << 10, 0, fallback},
        {"a commit above the default", fallback + (1 << 20), 0, fallback + (1 << 20)},
        {"a reservation, in whole pages", (256 << 10) + 1, STACK_SIZE_PARAM_IS_A_RESERVATION,
         (256 << 10) + std::size_t(sysconf(_SC_PAGESIZE))},
        {"a reservation under the minimum", 1, STACK_SIZE_PARAM_IS_A_RESERVATION, minimum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StackSeen seen;
        std::function<DWORD()> body = [&] {
            pthread_attr_t attr;
            void* low = nullptr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstack(&attr, &low, &seen.size);
            pthread_attr_destroy(&attr);
            seen.low = reinterpret_cast<std::uintptr_t>(low);
            seen.below = mapping_of(seen.low - 1);
            // Frames over half of a large stack fit.
            return DWORD(c.expected >= (1u << 20) ? deep(c.expected / 2) : 0);
        };
        const HANDLE thread = start(body, c.asked, c.flags);
        ASSERT_NE(thread, nullptr) << GetLastError();
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(thread));
        EXPECT_EQ(seen.size, c.expected);
        EXPECT_NE(seen.below.find(" ---p"), std::string::npos) << seen.below;
    }
}

// No join: the stack is gone once the wait returns, and soon after a thread
// whose handle was closed at once ends.
TEST(CreateThread, AnEndedThreadsStackIsGoneWhetherWaitedForOrNot) {
    std::vector<std::uintptr_t> stacks(16);
    for (std::uintptr_t& at : stacks) {
        std::function<DWORD()> body = [&at] {
            int local = 0;
            at = reinterpret_cast<std::uintptr_t>(&local);
            return DWORD{0};
        };
        const HANDLE thread = start(body);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(mapping_of(at), "") << "the stack is still mapped after the wait";
        CloseHandle(thread);
    }

    std::atomic<std::uintptr_t> at = 0;
    std::function<DWORD()> body = [&at] {
        int local = 0;
        at = reinterpret_cast<std::uintptr_t>(&local);
        return DWORD{0};
    };
    ASSERT_TRUE(CloseHandle(start(body)));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((at == 0 || mapping_of(at) != "") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(at.load(), 0u);
    EXPECT_EQ(mapping_of(at), "") << "nobody waited: the stack stays";
}

TEST(CreateThread, TheHandleTellsTheIdTheEndAndTheExitCode) {
    const HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> inside = 0;
    std::function<DWORD()> body = [&] {
        inside = GetCurrentThreadId();
        WaitForSingleObject(go, INFINITE);
        return DWORD{42};
    };
    DWORD id = 0;
    const HANDLE thread = start(body, 0, 0, &id);
    ASSERT_NE(thread, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForMultipleObjects(1, &thread, FALSE, INFINITE), WAIT_OBJECT_0);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(id, inside.load());
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_FALSE(GetExitCodeThread(go, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(go);
}

TEST(CreateThread, WhatCannotBeStartedIsRefused) {
    std::function<DWORD()> body = [] { return DWORD{0}; };
    struct Case {
        const char* name;
        bool routine;
        SIZE_T stack;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {"no routine", false, 0, 0, ERROR_INVALID_PARAMETER},
        {"suspended", true, 0, 0x4, ERROR_INVALID_PARAMETER},
        {"a stack no process can have", true, SIZE_MAX - 1, STACK_SIZE_PARAM_IS_A_RESERVATION,
         ERROR_NOT_ENOUGH_MEMORY},
        {"a stack larger than the address space", true, SIZE_T{1} << 62, 0, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        const HANDLE thread = c.routine ? start(body, c.stack, c.flags)
                                        : CreateThread(nullptr, c.stack, nullptr, nullptr, c.flags, nullptr);
        EXPECT_EQ(thread, nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Nothing was left counted: a thread starts and ends as ever.
    const HANDLE thread = start(body);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
}

// The thread that gives stacks back does not outlive the threads it serves
// for long.
TEST(CreateThread, NoThreadIsLeftOnceAllHaveEnded) {
    const std::string before = status_field("Threads");
    std::vector<HANDLE> threads;
    std::function<DWORD()> body = [] {
        std::this_thread::sleep_for(20ms);
        return DWORD{0};
    };
    for (int i = 0; i < 8; ++i) threads.push_back(start(body));
    for (const HANDLE t : threads) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (status_field("Threads") != before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status_field("Threads"), before);
}

// Forked while the parent's reaping thread still runs, a child starts and
// waits for threads of its own. (Its parent's threads have ended and the
// reaper rests: a child forked while threads start or end may find the
// sanitizer's locks held.)
TEST(CreateThread, AForkedChildStartsThreadsOfItsOwn) {
    std::function<DWORD()> body = [] { return DWORD{7}; };
    for (int i = 0; i < 4; ++i) {
        const HANDLE thread = start(body);
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
    const pid_t child = test_support::fork_when_others_sleep();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            const HANDLE thread = start(body);
            DWORD code = 0;
            ok = thread && WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0 &&
                 GetExitCodeThread(thread, &code) && code == 7;
        }
        _exit(ok ? 0 : 1);
    }
    std::optional<int> status = reap_within(child, std::chrono::seconds(60));
    if (!status) status = stop_child(child, std::chrono::seconds(1));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << status.value_or(-1);
}

// What a thread left free in the middle of the heap (its last block holds
// the end) goes back to the system when it ends.
TEST(CreateThread, TheHeapsFreePagesGoBackWhenAThreadEnds) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator is not the C library's heap";
#else
    constexpr std::size_t blocks = 4096, block = 1024;
    long left_kb = 0;
    void* last = nullptr;
    std::function<DWORD()> body = [&] {
        std::vector<void*> taken(blocks);
        for (void*& p : taken) std::memset(p = std::malloc(block), 1, block);
        for (std::size_t i = 0; i + 1 < blocks; ++i) std::free(taken[i]);
        last = taken.back();
        left_kb = std::stol(status_field("RssAnon"));
        return DWORD{0};
    };
    const HANDLE thread = start(body);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    const long after_kb = std::stol(status_field("RssAnon"));
    std::free(last);
    EXPECT_GT(left_kb - after_kb, long(blocks * block / 1024 / 2))
        << left_kb << " kB while the thread ran, " << after_kb << " kB after";
#endif
}

}  // namespace
