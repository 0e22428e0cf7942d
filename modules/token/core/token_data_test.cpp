// The token record: its stored bytes read back by hand, the header, state
// and owner tests, the length checks on damaged records, the protected key
// record, and parts wiped as they are released. The round trip through a
// real datastore user is in tests/token.

#include "core/token_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/token.h"
#include "core/token_test_parts.h"
#include "support/call_outcome.h"
#include "support/fake_user.h"
#include "support/freed_block_watch.h"
#include "support/host_double.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using token_test::PartFactory;
using token_test::pattern;

// Assembles the value from single bytes, lowest first, so the tests check the stored layout
// without the codec and on any host byte order. 2000 is stored as D0 07 00 00 and reads back as
// 0xD0 + 0x07 * 256. The offset is not checked: four bytes must exist from it on.
std::uint32_t u32_at(const Bytes& bytes, std::size_t offset) {
    return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
           std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

std::uint16_t u16_at(const Bytes& bytes, std::size_t offset) {
    return std::uint16_t(bytes[offset] | bytes[offset + 1] << 8);
}

// Overwrites four existing bytes, lowest first, and never grows the buffer, so it has to run
// before a test cuts the record short.
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = std::uint8_t(value >> (8 * i));
}

void put_u16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = std::uint8_t(value);
    bytes[offset + 1] = std::uint8_t(value >> 8);
}

// A stored record as enrolment leaves it, built without the codec.
Bytes stored_record(DWORD user_id, const Bytes& part1 = {}, const Bytes& part2 = {}) {
    // The fixed part starts as zeros, so a field not set below, such as the properties or the
    // wrapped key length, reads as 0.
    Bytes bytes(VXLX_TOKEN_DATA_SIZE, 0);
    put_u16(bytes, 0, 0x0101);
    put_u32(bytes, 2, VXTOK_TYPE_MULTI_FACTOR);
    put_u32(bytes, 6, user_id);
    put_u32(bytes, 30, 16);
    put_u32(bytes, 34, 2000);
    put_u32(bytes, 38, 1);
    // The two lengths are all that tells a reader where the parts lie: part 1 starts right after
    // the fixed bytes and part 2 where part 1 ends. They must match the bytes appended below.
    put_u32(bytes, 254, std::uint32_t(part1.size()));
    put_u32(bytes, 262, std::uint32_t(part2.size()));
    bytes[2452] = 1;
    bytes.insert(bytes.end(), part1.begin(), part1.end());
    bytes.insert(bytes.end(), part2.begin(), part2.end());
    return bytes;
}

class TokenRecord : public ::testing::Test {
protected:
    TokenRecord() : token_(&host_, factory_) {}

    void fill_record() { token_test::fill_record(token_.record()); }

    // The token is built from the host and the factory, so both are declared before it; that way
    // they also outlive it on destruction.
    HostDouble host_;
    PartFactory factory_;
    VXLX_token token_;
    FakeUser user_{5};
};

TEST_F(TokenRecord, StoresEveryFieldAtItsOffset) {
    fill_record();
    token_.save_token_data(&user_);
    const Bytes& b = user_.token_data();
    // Stops the test on a wrong size, since the reads below index the buffer unchecked. 2626 is
    // 2596 fixed bytes plus parts of 10 and 20.
    ASSERT_EQ(b.size(), 2626u);
    struct Field { const char* name; std::size_t offset; std::uint32_t value; };
    // The two pointer fields are expected as 0 although both parts are present: a memory address
    // must not reach the stored record.
    const Field fields[] = {
        {"token type", 2, VXTOK_TYPE_MULTI_FACTOR}, {"user id", 6, 5},
        {"enrolment time", 10, 0x11223344},        {"last logon", 14, 0x55667788},
        {"reserved 18", 18, 0},                    {"reserved 22", 22, 0},
        {"algorithm", 26, 0x12},                   {"constant 16", 30, 16},
        {"constant 2000", 34, 2000},               {"state", 38, 1},
        {"properties", 238, 0x8004},               {"factors tried", 242, 7},
        {"factors passed", 246, 3},                {"part 1 pointer", 250, 0},
        {"part 1 length", 254, 10},                {"part 2 pointer", 258, 0},
        {"part 2 length", 262, 20},                {"wrapped key length", 266, 559},
        {"bound secret length", 1294, 256},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(u32_at(b, f.offset), f.value);
    }
    EXPECT_EQ(u16_at(b, 0), 0x0101);
    EXPECT_EQ(Bytes(b.begin() + 42, b.begin() + 58), Bytes(16, 0));
    EXPECT_EQ(Bytes(b.begin() + 58, b.begin() + 238), Bytes(180, 0xA5));
    // The last used byte of each area shows that the whole content was copied to the right place:
    // 559 key bytes from 270 end at 828, 256 bound bytes from 1298 end at 1553, and 128 secret
    // bytes from 2322 end at 2449, just before their length at 2450.
    EXPECT_EQ(b[270 + 558], 0x5A);
    EXPECT_EQ(b[1298 + 255], 0x6B);
    EXPECT_EQ(b[2322 + 127], 0x7C);
    EXPECT_EQ(u16_at(b, 2450), 128);
    EXPECT_EQ(b[2452], 1);
    EXPECT_EQ(b[2453], 1);  // carried as it stood
    EXPECT_EQ(Bytes(b.begin() + 2596, b.begin() + 2606), pattern(10, 1));
    EXPECT_EQ(Bytes(b.begin() + 2606, b.end()), pattern(20, 2));
    EXPECT_EQ(user_.token_data_writes(), 1);
}

TEST_F(TokenRecord, HeaderStateAndOwnerTests) {
    struct Case { const char* name; std::uint16_t version; DWORD state, owner, asked, code; };
    // A code of 0 means that nothing is thrown. The version rows differ in their low byte from
    // 0x00 to 0xFF and pass; a high byte of 2 fails. For the owner, 0 on either side matches,
    // while 6 against 5 does not.
    const Case cases[] = {
        {"as written", 0x0101, 1, 5, 5, 0},
        {"lowest version", 0x0100, 2, 5, 5, 0},
        {"highest version", 0x01FF, 1, 5, 5, 0},
        {"another major version", 0x0201, 1, 5, 5, 0xE0010003},
        {"state 0", 0x0101, 0, 5, 5, 0xE0010004},
        {"locked", 0x0101, 3, 5, 5, 0xE0010005},
        {"state 4", 0x0101, 4, 5, 5, 0xE0010004},
        {"another user's record", 0x0101, 1, 6, 5, 0xE0010022},
        {"id 0 accepts any user", 0x0101, 1, 6, 0, 0},
        {"a record of user 0 fits anyone", 0x0101, 1, 0, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = stored_record(c.owner);
        put_u16(bytes, 0, c.version);
        put_u32(bytes, 38, c.state);
        user_.put_token_data(5, bytes);
        // The load stands outside the capture: these records have sound lengths, so the load must
        // accept them and the expected code can come only from the check.
        token_.load_token_data(&user_);
        EXPECT_EQ(thrown([&] { token_.check_token_data(c.asked); }), c.code);
    }
}

// A save after a clear has to throw before it writes, or an empty record would replace the user's
// stored one.
TEST_F(TokenRecord, SavingAClearedRecordStoresNothing) {
    fill_record();
    token_.clear_token_data();
    EXPECT_EQ(thrown([&] { token_.save_token_data(&user_); }), 0xE080000Cu);
    EXPECT_EQ(user_.token_data_writes(), 0);
}

TEST_F(TokenRecord, DamagedLengthsAreRefusedAndClearTheRecord) {
    struct Case { const char* name; std::size_t size; std::size_t field; std::uint32_t value;
                  int width; DWORD code; };
    constexpr std::size_t full = 2596 + 10 + 20;
    // Three rows catch sums done carelessly. With part 1 at 31 bytes, 2596 + 31 is 2627, one past
    // 2626. With part 1 at 0xFFFFFFFF, a 32-bit sum of 2596, that length and 20 wraps to 2615 and
    // would seem to fit. In the wrap row the sum of all three is 2^32 + 20, which wraps to 20. The
    // inner areas hold 1024, 1024 and 128 bytes, so 1025 and 129 are the first lengths refused.
    const Case cases[] = {
        {"no token data", 0, 0, 0, 0, 0xE0010003},
        {"100 bytes", 100, 0, 0, 0, 0xE0010003},
        {"one byte short of a record", 2595, 0, 0, 0, 0xE0010003},
        {"parts end exactly at the end", full, 0, 0, 0, 0},
        {"part 2 one byte past the end", full - 1, 0, 0, 0, 0xE0010003},
        {"part 1 past the end", full, 254, 11 + 20, 4, 0xE0010003},
        {"part 1 near 2^32", full, 254, 0xFFFFFFFF, 4, 0xE0010003},
        {"the sum wraps in 32 bits", full, 262, std::uint32_t(0x100000000 - 2596 - 10 + 20), 4,
         0xE0010003},
        {"wrapped key fills its area", full, 266, 1024, 4, 0},
        {"wrapped key past its area", full, 266, 1025, 4, 0xE0010003},
        {"bound secret past its area", full, 1294, 1025, 4, 0xE0010003},
        {"unlock secret fills its area", full, 2450, 128, 2, 0},
        {"unlock secret past its area", full, 2450, 129, 2, 0xE0010003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Refilled for each case, so the record holds properties 0x8004 and a 10-byte part 1
        // before the load, and the empty values expected after a failure prove a clear.
        fill_record();
        Bytes bytes = stored_record(5, pattern(10, 1), pattern(20, 2));
        // The length is patched while the buffer still has its full size. Width 0 patches nothing,
        // which leaves the size alone to decide the case.
        if (c.width == 4) put_u32(bytes, c.field, c.value);
        if (c.width == 2) put_u16(bytes, c.field, std::uint16_t(c.value));
        bytes.resize(c.size);  // exactly the stored bytes: a read past them trips the sanitizer
        user_.put_token_data(5, bytes);
        EXPECT_EQ(thrown([&] { token_.load_token_data(&user_); }), c.code);
        if (c.code != 0) {
            EXPECT_EQ(token_.record().sealed, 0);
            EXPECT_EQ(token_.record().properties, 0u);
            EXPECT_TRUE(token_.record().part1().empty());
        }
    }
}

TEST_F(TokenRecord, TheProtectedKeyRecordCarriesTheTokenTag) {
    token_.record().algorithm_id = HostDouble::default_algorithm_id;
    VXLX_auth_data source, key;
    source.set_data(pattern(40, 3).data(), 40);
    key.set_data(pattern(32, 4).data(), 32);
    token_.store_auth_data(&source, &key);

    // Works on a copy because the decryption below runs in place.
    BYTE stored[180];
    std::memcpy(stored, token_.record().key_record, sizeof stored);
    // Shows that the stored bytes were really encrypted; a cipher that did nothing in either
    // direction would pass the later comparisons.
    EXPECT_NE(std::memcmp(stored, source.get_record(), 160), 0);
    // The protection is undone in 100 rounds, with direction 0 as the decrypting one; a different
    // number of rounds would not give the source back.
    for (int round = 0; round < 100; ++round) {
        host_.crypt_with_key(HostDouble::default_algorithm_id, 0, 0, &key, stored, sizeof stored);
    }
    // The source is compared only up to byte 164, because the last 16 of the 180 bytes carry the
    // token tag instead.
    EXPECT_EQ(std::memcmp(stored, source.get_record(), 164), 0);
    EXPECT_EQ(std::memcmp(stored + 164, VXLX_AUTH_TAG_TOKEN, 16), 0);
}

TEST_F(TokenRecord, ReleasedPartsWereWiped) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs the address sanitizer";
    fill_record();
    {
        // The address and size are taken before the clear, while the part still exists. The inner
        // scope ends this watch before the second one starts.
        const auto part2 = token_.record().part2();
        FreedBlockWatch watch(part2.data(), part2.size());
        token_.clear_token_data();
        EXPECT_TRUE(watch.freed_zeroed());
    }
    fill_record();
    // The clear above emptied the record, so it was filled again; the user now holds shorter parts
    // of 3 and 4 bytes for the load to put in place of the old ones.
    user_.put_token_data(5, stored_record(5, pattern(3, 5), pattern(4, 6)));
    const auto part2 = token_.record().part2();
    FreedBlockWatch watch(part2.data(), part2.size());
    token_.load_token_data(&user_);  // a load replaces the parts
    EXPECT_TRUE(watch.freed_zeroed());
}

}  // namespace
