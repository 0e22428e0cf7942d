// The byte buffer: growth in 1024-byte steps, the appends, the overflow
// refusal, and that no block returns to the heap with its bytes still in it.

#include "util/byte_buffer.h"

#include "vxlx/error.h"

#include "support/freed_block_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

// These tests drive the buffer through its public operations and compare length, capacity and
// content after each. The capacity steps, text encoding and returned addresses are checked on live
// buffers. The overflow test checks that a refused request changes nothing, and the last tests
// follow a block after the buffer has let it go. This helper copies the bytes up to the length,
// not the capacity, so unwritten space is never compared.
std::vector<std::uint8_t> contents(const VXLX_byte_buffer& buffer) {
    return {buffer.data(), buffer.data() + buffer.length()};
}

TEST(ByteBuffer, GrowsInSteps) {
    struct Step { std::size_t append; DWORD length, capacity; };
    // The second step fills the block exactly: 1 + 1023 is 1024 and no growth follows. One byte
    // more than 2048 forces 3072, and an append of 0 changes neither number.
    const Step steps[] = {{1, 1, 1024}, {1023, 1024, 1024}, {1024, 2048, 2048}, {1, 2049, 3072},
                          {0, 2049, 3072}};
    VXLX_byte_buffer buffer;
    const std::vector<std::uint8_t> bytes(4096, 0x5A);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.length);
        buffer.append(bytes.data(), step.append);
        EXPECT_EQ(buffer.length(), step.length);
        EXPECT_EQ(buffer.capacity(), step.capacity);
    }
    EXPECT_EQ(contents(buffer), std::vector<std::uint8_t>(2049, 0x5A)) << "growth keeps the bytes";
}

TEST(ByteBuffer, AppendsTextWithoutTerminators) {
    VXLX_byte_buffer buffer;
    // The second character is above 0xFF, so it shows the order of the two bytes: 0x0141 is stored
    // as 41 01.
    buffer.append(u"A\u0141");
    buffer.append("bc");
    // The cast picks the char overload; a bare nullptr would fit both text overloads and not
    // compile.
    buffer.append(static_cast<const char*>(nullptr));
    const std::uint8_t raw[] = {0, 0xFF};
    buffer.append(raw, sizeof raw);
    const std::vector<std::uint8_t> expected = {'A', 0, 0x41, 0x01, 'b', 'c', 0, 0xFF};
    EXPECT_EQ(contents(buffer), expected);
}

TEST(ByteBuffer, ReserveReturnsTheNewBytesAtTheEnd) {
    VXLX_byte_buffer buffer;
    buffer.append("head");
    std::uint8_t* added = buffer.reserve(3);
    EXPECT_EQ(added, buffer.data() + 4);
    std::memcpy(added, "xyz", 3);
    EXPECT_EQ(contents(buffer), (std::vector<std::uint8_t>{'h', 'e', 'a', 'd', 'x', 'y', 'z'}));
}

TEST(ByteBuffer, OverflowingReserveThrowsOutOfMemoryAndKeepsTheBuffer) {
    const std::size_t sizes[] = {std::numeric_limits<std::size_t>::max(),
                                 std::numeric_limits<DWORD>::max(),  // rounds past 4 GiB
                                 std::size_t{1} << 40};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        VXLX_byte_buffer buffer;
        buffer.append("abc");
        try {
            buffer.reserve(size);
            ADD_FAILURE() << "no error";
        } catch (const VXLX_error& error) {
            EXPECT_EQ(error.code(), 0xE0000001u);
        }
        // With three bytes held, a count above 4294967292 is refused before allocation, so the
        // length and the first 1024-byte block stay as they were.
        EXPECT_EQ(buffer.length(), 3u);
        EXPECT_EQ(buffer.capacity(), 1024u);
    }
}

TEST(ByteBuffer, ResetForgetsTheBlockWithoutFreeingIt) {
    VXLX_byte_buffer buffer;
    buffer.append("kept");
    std::uint8_t* block = buffer.data();
    buffer.reset();
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(std::memcmp(block, "kept", 4), 0) << "the block is still ours to read";
    // After reset() the block belongs to the test, which must release it with free because the
    // buffer got it from malloc.
    std::free(block);
}

TEST(ByteBuffer, BlocksAreZeroedBeforeTheyAreFreed) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    const std::vector<std::uint8_t> secret(1500, 0xC3);
    using Owner = std::unique_ptr<VXLX_byte_buffer>;
    // In the destructor case b.reset() is the smart pointer's own reset, which destroys the
    // buffer, not the buffer's reset(), which would leave the block unfreed.
    struct Case { const char* name; void (*release)(Owner&); };
    const Case cases[] = {
        {"clear", [](Owner& b) { b->clear(); }},
        {"destructor", [](Owner& b) { b.reset(); }},
        {"growth", [](Owner& b) { b->reserve(1024); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = std::make_unique<VXLX_byte_buffer>();
        // 1500 bytes give a capacity of 2048. Reserving 1024 more needs 2524, so the growth case
        // has to move to a block of 3072 and free the watched one.
        buffer->append(secret.data(), secret.size());
        // The watch needs the address and capacity before the release, since the buffer no longer
        // has them afterwards.
        FreedBlockWatch watch(buffer->data(), buffer->capacity());
        c.release(buffer);
        EXPECT_TRUE(watch.freed_zeroed()) << "freed: " << watch.freed();
    }
}

}  // namespace
