// Secret wiping: secure_zero, and SecureBytes blocks zeroed before they return
// to the heap, whether the buffer grows or goes away.

#include "vxlx/secure.h"

#include "support/freed_block_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>

namespace {

// Checks that wiping clears the asked range and nothing beside it, then that SecureBytes wipes its
// blocks before freeing them. The bytes on both sides of the range keep 0xAA, which would expose a
// wipe that starts early or runs long.
TEST(Secure, SecureZeroWipesExactlyTheRange) {
    std::array<std::uint8_t, 8> bytes;
    bytes.fill(0xAA);
    vxlx::secure_zero(bytes.data() + 2, 4);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{0xAA, 0xAA, 0, 0, 0, 0, 0xAA, 0xAA}));
    vxlx::secure_zero(nullptr, 4);  // nothing to wipe, no fault
}

TEST(Secure, SecureBytesZeroesEveryBlockItFrees) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    using Owner = std::unique_ptr<vxlx::SecureBytes>;
    struct Case { const char* name; void (*release)(Owner&); };
    const Case cases[] = {
        {"destruction", [](Owner& b) { b.reset(); }},
        {"growth", [](Owner& b) { b->resize(b->capacity() + 1, 0x11); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = std::make_unique<vxlx::SecureBytes>(64, 0xC3);
        // The watch takes the address and capacity before the release, since afterwards the buffer
        // is gone or has moved. Growing to capacity + 1 forces the move.
        FreedBlockWatch watch(bytes->data(), bytes->capacity());
        c.release(bytes);
        EXPECT_TRUE(watch.freed_zeroed()) << "freed: " << watch.freed();
        // After growth the owner still exists, and its first 64 bytes must have been copied before
        // the old block was wiped.
        if (bytes) {
            EXPECT_TRUE(std::all_of(bytes->begin(), bytes->begin() + 64,
                                    [](std::uint8_t b) { return b == 0xC3; }));
        }
    }
}

}  // namespace
