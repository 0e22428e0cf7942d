// A worker thread's stack: the body runs on it, deep frames fit, and the
// join gives it back to the system (no mapping of it is left), also after a
// move.

#include "worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace {

// Whether an address of this process lies in one of its mappings.
bool mapped(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::uintptr_t first = 0, end = 0;
        char dash = 0;
        in >> std::hex >> first >> dash >> end;
        if (address >= first && address < end) return true;
    }
    return false;
}

// Uses about `bytes` of the stack in frames of 64 KiB; returns their count.
std::uint64_t deep(std::size_t bytes) {
    volatile char frame[64 << 10];
    std::memset(const_cast<char*>(frame), 1, sizeof frame);
    return frame[bytes % sizeof frame] + (bytes > sizeof frame ? deep(bytes - sizeof frame) : 0);
}

TEST(WorkerThread, RunsOnAStackItGivesBackWhenJoined) {
    std::atomic<std::uintptr_t> on_stack = 0;
    std::atomic<std::uint64_t> sum = 0;
    VXLX_worker_thread thread([&] {
        int local = 0;
        on_stack = reinterpret_cast<std::uintptr_t>(&local);
        sum = deep(1u << 20);  // a megabyte of frames
    });
    ASSERT_TRUE(thread.joinable());
    VXLX_worker_thread moved = std::move(thread);
    EXPECT_FALSE(thread.joinable());
    ASSERT_TRUE(moved.joinable());
    moved.join();
    EXPECT_FALSE(moved.joinable());
    EXPECT_EQ(sum.load(), 16u);
    ASSERT_NE(on_stack.load(), 0u);
    EXPECT_FALSE(mapped(on_stack)) << "the stack is still mapped after the join";
}

TEST(WorkerThread, ManyInTurnLeaveNoStackBehind) {
    std::uintptr_t stacks[16] = {};
    for (auto& at : stacks) {
        VXLX_worker_thread thread([&at] {
            int local = 0;
            at = reinterpret_cast<std::uintptr_t>(&local);
        });
        thread.join();
    }
    for (const std::uintptr_t at : stacks) EXPECT_FALSE(mapped(at));
    VXLX_worker_thread none;
    EXPECT_THROW(none.join(), std::system_error);
}

}  // namespace
