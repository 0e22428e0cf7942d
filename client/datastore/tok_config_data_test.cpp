// The configuration-data container: buffers taken from storage are checked
// before use, items are replaced, moved and removed, and copies own their
// buffers, so each block is freed exactly once.

#include "vxlx/tok_config.h"

#include "vxlx/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Entries as stored: u32 key, u32 length (as given, which may lie), data.
Bytes entry(DWORD key, const std::string& data, DWORD length) {
    // `length` goes into the header as given while the size follows `data`, so a test can make the
    // two disagree.
    Bytes bytes(8 + data.size());
    std::memcpy(bytes.data(), &key, 4);
    std::memcpy(bytes.data() + 4, &length, 4);
    std::memcpy(bytes.data() + 8, data.data(), data.size());
    return bytes;
}
Bytes entry(DWORD key, const std::string& data) { return entry(key, data, DWORD(data.size())); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Hands a copy of `bytes` over as the object's new buffer.
bool load(VXUSER_tok_config_data& data, const Bytes& bytes) {
    // set_buffer takes the block over even when it refuses it, so nothing is freed here.
    void* block = VXUSER_tok_config_data::alloc_buffer(DWORD(bytes.size()));
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    return data.set_buffer(block, DWORD(bytes.size()));
}

Bytes held(const VXUSER_tok_config_data& data) {
    // Starts with a wrong value, so a get_buffer that fails to set the length would show.
    DWORD length = 0xFFFF;
    const auto* buffer = static_cast<const BYTE*>(data.get_buffer(&length));
    return buffer == nullptr ? Bytes() : Bytes(buffer, buffer + length);
}

std::string item(const VXUSER_tok_config_data& data, DWORD key) {
    const auto* bytes = static_cast<const char*>(data.get_config_data(key));
    return bytes == nullptr ? "<none>" : std::string(bytes, data.get_config_data_size(key));
}

TEST(TokConfigData, StoredBuffersAreCheckedBeforeUse) {
    // 11 bytes for the first entry and 8 for the second, 19 in all.
    const Bytes two = entry(1, "abc") + entry(2, "");
    struct Case { const char* name; Bytes bytes; bool kept; };
    // The length of 5 ends at 13 in a buffer of 12. In the last case the good entry takes 10
    // bytes, and 10 + 8 + 0xFFFFFFF6 is 0x100000008: cut to 32 bits that is 8, which would pass as
    // inside the buffer.
    const Case cases[] = {
        {"7 bytes", Bytes(7, 0), false},
        {"a bare header", entry(1, ""), true},
        {"two entries", two, true},
        {"a length 1 byte past the buffer", entry(1, "abcd", 5), false},
        {"1 byte past the last entry", two + Bytes(1, 0), false},
        {"a header cut short", two + Bytes(7, 0), false},
        {"length 0xFFFFFFFF", entry(1, "abcdefgh", 0xFFFFFFFF), false},
        {"length 0xFFFFFFF8 that wraps a 32-bit sum to the start", entry(1, "abcdefgh", 0xFFFFFFF8), false},
        {"a wrapping length after a good entry", entry(3, "xy") + entry(1, "abcdefgh", 0xFFFFFFF6), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VXUSER_tok_config_data data;
        // A good buffer is loaded first, so a refusal also has to show that the old contents are
        // gone.
        ASSERT_TRUE(load(data, entry(9, "old")));
        EXPECT_EQ(load(data, c.bytes), c.kept);
        if (c.kept) {
            EXPECT_EQ(held(data), c.bytes);
        } else {
            EXPECT_TRUE(held(data).empty());
            EXPECT_EQ(data.get_config_data(9), nullptr);
            EXPECT_EQ(data.get_config_data_size(1), 0u);
        }
    }
    // Sizes below one header are refused, 0 included, although alloc_buffer still hands out a
    // block for it.
    for (DWORD size = 0; size < 8; ++size) {
        SCOPED_TRACE(size);
        VXUSER_tok_config_data data;
        EXPECT_FALSE(load(data, Bytes(size, 0)));
        EXPECT_EQ(data.get_buffer(nullptr), nullptr);
    }
    VXUSER_tok_config_data data;
    // A null buffer is refused before the claimed 16 bytes are read.
    EXPECT_FALSE(data.set_buffer(nullptr, 16));
}

TEST(TokConfigData, TakingBackItsOwnBufferKeepsIt) {
    VXUSER_tok_config_data data;
    ASSERT_TRUE(load(data, entry(1, "abc")));
    DWORD length = 0;
    void* own = const_cast<void*>(data.get_buffer(&length));
    // If set_buffer closed first, `own` would already be freed when it is checked.
    EXPECT_TRUE(data.set_buffer(own, length));
    EXPECT_EQ(item(data, 1), "abc");
}

TEST(TokConfigData, SetReplacesMovesAndRemoves) {
    VXUSER_tok_config_data data;
    EXPECT_EQ(data.get_config_data(1), nullptr);
    data.set_config_data(1, "one", 3);
    data.set_config_data(2, "two", 3);
    data.set_config_data(3, "three", 5);
    // New items are appended in the order of the calls.
    ASSERT_EQ(held(data), entry(1, "one") + entry(2, "two") + entry(3, "three"));

    // Same length: overwritten where it is.
    data.set_config_data(2, "TWO", 3);
    EXPECT_EQ(held(data), entry(1, "one") + entry(2, "TWO") + entry(3, "three"));
    // Another length: the entry moves to the end.
    data.set_config_data(1, "uno!", 4);
    EXPECT_EQ(held(data), entry(2, "TWO") + entry(3, "three") + entry(1, "uno!"));
    // Length 0 and null data remove.
    data.set_config_data(3, "three", 0);
    EXPECT_EQ(held(data), entry(2, "TWO") + entry(1, "uno!"));
    // Null data removes even when a length is given.
    data.set_config_data(2, nullptr, 3);
    EXPECT_EQ(held(data), entry(1, "uno!"));
    // Removing a key that isn't there leaves the buffer as it is.
    data.set_config_data(7, nullptr, 0);
    EXPECT_EQ(held(data), entry(1, "uno!"));
    data.set_config_data(1, nullptr, 0);
    EXPECT_TRUE(held(data).empty());
    // With the last item gone the buffer itself is released and not kept at length 0.
    EXPECT_EQ(data.get_buffer(nullptr), nullptr);
}

TEST(TokConfigData, DataMayComeFromItsOwnBuffer) {
    VXUSER_tok_config_data data;
    data.set_config_data(1, "first", 5);
    data.set_config_data(2, "xx", 2);
    // The length goes from 2 to 5, so the buffer is rebuilt while `data` points into the old one;
    // the bytes must be copied before that is freed.
    data.set_config_data(2, data.get_config_data(1), 5);
    EXPECT_EQ(item(data, 2), "first");
    // The same when shrinking, from 5 bytes to 3, with the source in the entry that stays.
    data.set_config_data(1, data.get_config_data(2), 3);
    EXPECT_EQ(item(data, 1), "fir");
}

TEST(TokConfigData, GrowthPast4GiBIsRefusedAndChangesNothing) {
    VXUSER_tok_config_data data;
    data.set_config_data(1, "keep", 4);
    // One real byte against a claimed 0xFFFFFFFF. With the 12 bytes held and a new header the sum
    // is 0x100000013, over the limit, so the call must throw before it copies.
    const char small[1] = {'x'};
    // The bound is checked before a byte of the data is read.
    try {
        data.set_config_data(2, small, 0xFFFFFFFF);
        ADD_FAILURE() << "no error";
    } catch (const VXLX_error& error) {
        EXPECT_EQ(error.code(), VXLX_ERROR_OUT_OF_MEMORY);
    }
    EXPECT_EQ(held(data), entry(1, "keep"));
}

TEST(TokConfigData, CopiesOwnTheirBuffersAndMovesTransferThem) {
    VXUSER_tok_config_data original;
    original.set_config_data(1, "alpha", 5);
    original.set_config_data(2, "beta", 4);
    const Bytes image = held(original);
    {
        VXUSER_tok_config_data copied(original);
        VXUSER_tok_config_data assigned;
        // Gives the target a buffer of its own, which the assignment has to release.
        assigned.set_config_data(9, "replaced", 8);
        assigned = original;
        EXPECT_EQ(held(copied), image);
        EXPECT_EQ(held(assigned), image);
        EXPECT_NE(copied.get_buffer(nullptr), original.get_buffer(nullptr));
        EXPECT_NE(assigned.get_buffer(nullptr), original.get_buffer(nullptr));
        // Same length, so this writes into the copy's buffer directly; a shared buffer would
        // change the original too.
        copied.set_config_data(1, "ALPHA", 5);
        assigned.close();
        assigned = assigned;  // self-assignment keeps the object usable
        EXPECT_EQ(item(copied, 1), "ALPHA");
    }  // both copies destroyed; the original's buffer must be untouched
    EXPECT_EQ(held(original), image);

    // Remembered to show that moving hands over this very block and doesn't copy it.
    const void* block = original.get_buffer(nullptr);
    VXUSER_tok_config_data moved(std::move(original));
    EXPECT_EQ(moved.get_buffer(nullptr), block);
    EXPECT_EQ(original.get_buffer(nullptr), nullptr);
    VXUSER_tok_config_data target;
    // The move must free this buffer before it takes the new one.
    target.set_config_data(5, "gone", 4);
    target = std::move(moved);
    EXPECT_EQ(target.get_buffer(nullptr), block);
    EXPECT_EQ(held(target), image);
}

TEST(TokConfigData, AllocatedBuffersAreZeroed) {
    void* block = VXUSER_tok_config_data::alloc_buffer(64);
    const Bytes zero(64, 0);
    // Callers may rely on zeroed memory from alloc_buffer.
    EXPECT_EQ(std::memcmp(block, zero.data(), 64), 0);
    VXUSER_tok_config_data::free_buffer(block);
    // Freeing null is allowed, which close() needs for an empty object.
    VXUSER_tok_config_data::free_buffer(nullptr);
}

}  // namespace
