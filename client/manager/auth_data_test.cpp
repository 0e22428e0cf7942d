// The authentication data object: length and tag rules, the record layout as
// seen through its bytes, and the cleansing at both ends of its life.

#include "vxlx/auth_data.h"

#include "vxlx/error.h"
#include "win32/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Consecutive byte values that wrap at 256: 129 bytes from 0x80 end with 0x00.
std::vector<std::uint8_t> pattern(std::size_t count, std::uint8_t first = 1) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

bool all_zero(const std::uint8_t* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0; });
}

// Answers 0 when the body throws nothing; exceptions other than VXLX_error pass through and fail
// the test.
std::uint32_t thrown_code(auto&& body) {
    try {
        body();
    } catch (const VXLX_error& error) {
        return error.code();
    }
    return 0;
}

// Each case first stores ten known bytes, so a refused call must leave both that length and that
// content behind.
TEST(AuthData, DataLengthLimitKeepsOldContent) {
    struct Case { const char* name; std::uint32_t length; std::uint32_t code; };
    const Case cases[] = {
        {"set_data 128", 128, 0},
        {"set_data 129", 129, 0xE0100001},
        {"no bytes for a length", 5, 87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VXLX_auth_data auth;
        auth.set_data(pattern(10).data(), 10);
        const auto big = pattern(129, 0x80);
        // The expected code 87 also selects the input: that case passes a null pointer with a
        // length of 5.
        const bool no_bytes = c.code == 87;
        EXPECT_EQ(thrown_code([&] { auth.set_data(no_bytes ? nullptr : big.data(), c.length); }),
                  c.code);
        const std::uint32_t expected = c.code == 0 ? c.length : 10;
        EXPECT_EQ(auth.get_length(), expected);
        // The two operands differ in kind, so the result is a temporary vector; binding it to the
        // reference keeps it alive for the comparison.
        const auto& source = c.code == 0 ? big : pattern(10);
        EXPECT_EQ(std::memcmp(auth.get_data(), source.data(), expected), 0);
    }
}

TEST(AuthData, SetLengthAndSetRecordRefuseAbove128) {
    VXLX_auth_data auth;
    auth.set_data(pattern(20).data(), 20);
    EXPECT_EQ(thrown_code([&] { auth.set_length(129); }), 0xE0100001u);
    EXPECT_EQ(auth.get_length(), 20u);
    auth.set_length(128);
    EXPECT_EQ(auth.get_length(), 128u);

    VXLX_auth_record record{};
    // 0x81 is 129, one above the limit. The 0xEE byte shows whether the record was taken: after
    // the refusal the first byte is still 1 from the pattern, and with length 0x80 it becomes
    // 0xEE.
    record.length = 0x81;
    record.data[0] = 0xEE;
    EXPECT_EQ(thrown_code([&] { auth.set_record(record); }), 0xE0100002u);
    EXPECT_EQ(auth.get_data()[0], 1);
    record.length = 0x80;
    auth.set_record(record);
    EXPECT_EQ(auth.get_data()[0], 0xEE);
}

TEST(AuthData, SetDataClearsTheWholeRecordFirst) {
    VXLX_auth_data auth;
    auth.set_data(pattern(100).data(), 100);
    auth.set_tag("VaultrixLXToken");
    // Dirties the leading area, which the data and tag setters are not given bytes for, so that
    // its clearing can be seen.
    auth.get_record()->leading[5] = 7;

    auth.set_data(pattern(4).data(), 4);

    // The offsets follow the record: 32 leading bytes, 128 data bytes up to 160, a four-byte
    // little-endian length, then the 16-byte tag, 180 in all. With four data bytes stored, 36 to
    // 159 must be zero.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(auth.get_record());
    EXPECT_TRUE(all_zero(bytes, 32)) << "leading area";
    EXPECT_EQ(std::memcmp(bytes + 32, pattern(4).data(), 4), 0);
    EXPECT_TRUE(all_zero(bytes + 36, 124)) << "data past the length";
    EXPECT_EQ(bytes[160], 4);
    EXPECT_TRUE(all_zero(bytes + 161, 3 + 16)) << "length high bytes and tag";
}

TEST(AuthData, TagKeepsSixteenBytesAndMatchesPrefixes) {
    VXLX_auth_data auth;
    auth.set_tag(VXLX_AUTH_TAG_DATABASE);
    EXPECT_EQ(std::memcmp(auth.get_record()->tag, "VaultrixDatabase", 16), 0);

    struct Case { const char* text; bool matches; };
    // Only the bytes of the text are compared, and at most 16 of them. An empty or null text
    // therefore matches, while "VaultrixLXToken" differs at the ninth byte.
    const Case cases[] = {
        {"VaultrixDatabaseU", true},   // the 17th character is beyond the tag
        {"VaultrixDatabaseX", true},
        {"Vaultrix", true},
        {"", true},
        {nullptr, true},
        {"VaultrixLXToken", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(auth.tag_matches(c.text), c.matches);
    }

    // A shorter tag is filled with zeros, so "abcd" fails where its "d" meets a zero byte.
    auth.set_tag("abc");
    EXPECT_TRUE(all_zero(auth.get_record()->tag + 3, 13)) << "tag zero-filled";
    EXPECT_FALSE(auth.tag_matches("abcd"));
}

// Bytes handed back from the object's own record are copied, not cleared
// first; a null pointer with a length is refused (87) by every byte setter.
TEST(AuthData, hardening_own_bytes_are_kept_and_null_pointers_refused) {
    VXLX_auth_data auth;
    const auto key = pattern(32, 0x40);
    auth.set_data(key.data(), 32);
    // Source bytes 8 to 23 overlap the destination 0 to 15 in the same record. Clearing before the
    // source is saved would store zeros instead of 0x48 to 0x57.
    auth.set_data(auth.get_data() + 8, 16);
    EXPECT_EQ(auth.get_length(), 16u);
    EXPECT_TRUE(std::equal(key.begin() + 8, key.begin() + 24, auth.get_data()));
    EXPECT_TRUE(all_zero(auth.get_data() + 16, 112));
    // Source and destination are now the same bytes, the full overlap.
    auth.set_data(auth.get_data(), 16);
    EXPECT_TRUE(std::equal(key.begin() + 8, key.begin() + 24, auth.get_data()));

    auth.set_tag("VaultrixLXToken");
    EXPECT_EQ(thrown_code([&] { auth.set_tag(nullptr, 4); }), std::uint32_t(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(thrown_code([&] { auth.tag_matches(nullptr, 4); }),
              std::uint32_t(ERROR_INVALID_PARAMETER));
    // The refused null call above must not have touched the stored tag.
    EXPECT_TRUE(auth.tag_matches("VaultrixLXToken"));
    // The record's own tag, moved down by eight bytes, is kept too.
    auth.set_tag(auth.get_record()->tag + 8, 7);
    EXPECT_TRUE(auth.tag_matches("LXToken"));
    // A null pointer is accepted when the length is 0, since no byte is read through it.
    EXPECT_EQ(thrown_code([&] { auth.set_tag(nullptr, 0); }), 0u);
}

// Unlike set_record, this copy does not check the length: a field of 0xA5A5A5A5 is taken as it is.
// The returned pointer is the object's own record, not the source.
TEST(AuthData, CopyRecordFromTakesEverythingUnchecked) {
    VXLX_auth_record record{};
    std::memset(&record, 0xA5, sizeof record);  // length field far above 128
    VXLX_auth_data auth;
    VXLX_auth_record* own = auth.copy_record_from(record);
    EXPECT_EQ(own, auth.get_record());
    EXPECT_EQ(std::memcmp(own, &record, sizeof record), 0);
}

// Counts calls that reach the override: one from set_data, which clears before storing, and one
// from clear. Construction adds none, because the override is not yet in effect while the base
// constructor runs.
TEST(AuthData, ClearThroughSlotThreeReachesTheOverride) {
    struct Counting : VXLX_auth_data {
        int cleared = 0;
        void clear_record() override {
            ++cleared;
            VXLX_auth_data::clear_record();
        }
    } auth;
    auth.set_data(pattern(8).data(), 8);  // clears through slot 3 -> 12
    auth.clear();
    EXPECT_EQ(auth.cleared, 2);
    EXPECT_EQ(auth.get_length(), 0u);
    EXPECT_TRUE(all_zero(reinterpret_cast<const std::uint8_t*>(auth.get_record()), 180));
}

// Builds the object in a local byte array, so the memory can still be read after the explicit
// destructor call. The array needs the alignment of the class for the placement new.
TEST(AuthData, StorageIsZeroAfterTheDestructor) {
    alignas(VXLX_auth_data) unsigned char storage[sizeof(VXLX_auth_data)];
    auto* auth = new (storage) VXLX_auth_data;
    auth->set_data(pattern(128).data(), 128);
    auth->set_tag("VaultrixLXToken");
    auth->get_record()->leading[0] = 0x55;
    // The record's offset is taken while the object lives, because get_record must not be called
    // once the destructor has run.
    const std::size_t at = reinterpret_cast<unsigned char*>(auth->get_record()) - storage;
    auth->~VXLX_auth_data();
    EXPECT_TRUE(all_zero(storage + at, sizeof(VXLX_auth_record)));
}

}  // namespace
