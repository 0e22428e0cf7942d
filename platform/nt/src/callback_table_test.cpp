// Kernel callback handles: stable per routine, resolved for kernel mode only.

#include "nt/callback_table.h"

#include <gtest/gtest.h>

namespace {

// Registers two distinct routines and checks that their handles differ, repeat and resolve only
// for kernel mode.
void first_routine() {}
void second_routine() {}

PVOID address(void (*routine)()) { return reinterpret_cast<PVOID>(routine); }

TEST(callback_table, HandlesAreStableAndResolveForKernelModeOnly) {
    const ULONG first = nt::register_callback(address(first_routine));
    const ULONG second = nt::register_callback(address(second_routine));
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    // A repeated registration must find the first entry instead of adding another.
    EXPECT_EQ(nt::register_callback(address(first_routine)), first);
    EXPECT_EQ(nt::register_callback(nullptr), 0u);

    EXPECT_EQ(nt::resolve_callback(first, KernelMode), address(first_routine));
    EXPECT_EQ(nt::resolve_callback(second, KernelMode), address(second_routine));
    EXPECT_EQ(nt::resolve_callback(first, UserMode), nullptr);
    EXPECT_EQ(nt::resolve_callback(0, KernelMode), nullptr);
    // The largest ULONG lies far past the table's end, so this exercises the upper bound, as
    // handle 0 does the lower.
    EXPECT_EQ(nt::resolve_callback(0xFFFFFFFF, KernelMode), nullptr);
}

}  // namespace
