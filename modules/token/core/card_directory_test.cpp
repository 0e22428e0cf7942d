// The card directory read from the Java Card model through the token's
// READ BUFFER: the tag walk, the records by type code, every stated length
// checked against the directory, and a directory larger than 8 KiB.

#include "core/card_directory.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/java_card_fixture.h"
#include "vxlx/error.h"

namespace {

// Tests call open_private before parse, because the parse reads whichever applet is selected. A
// VXLX_error becomes a code the tables can compare; another exception type would fail the test.
class CardDirectory : public JavaCardFixture {
protected:
    // The parse's code (0 for success) and, on success, the directory.
    DWORD parse(std::optional<VXLX_card_directory>& out) {
        try {
            out = parse_card_directory(*card_);
            return 0;
        } catch (const VXLX_error& error) {
            return error.code();
        }
    }
};

// Sixteen different bytes, so a head copied from a shifted position would not compare equal.
const std::array<std::uint8_t, 16> head = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Runs one table of directories and tag lists through the parser. Each case names the expected
// code and, for code 0, the number of users; the first of them has to be alice with the two data
// bytes.
TEST_F(CardDirectory, RecordsAndTagWalk) {
    struct Case {
        const char* name;
        Bytes directory;
        DirectoryPlacement placement;
        DWORD code;
        std::size_t users;
    };
    const Bytes data{0xAB, 0xCD};
    const Bytes one_user = DirectoryBuilder().user("alice", data).build();
    Bytes short_directory = one_user;
    // Six bytes is one less than the directory's header of seven.
    short_directory.resize(6);
    // With the two-byte list length in front, fifteen two-byte entries already fill bytes 2 to 31,
    // and the fixture puts its own 0x01 entry before them. The 0x83 entry therefore starts outside
    // the window.
    const std::vector<TagEntry> fifteen(15, TagEntry{0x10, 0});
    // The failing cases sit close to the parser's limits: L of 5 against the least 6, a user body
    // of 129 against 130, an item body of 15 against 16. Unknown codes are skipped by their
    // length, while R with an unknown second letter is refused.
    const Case cases[] = {
        {"user and item, lower case codes",
         DirectoryBuilder().user("alice", data, "Ru").item(head, data, "Rc").build(), {}, 0, 1},
        {"an unknown code skipped by its length",
         DirectoryBuilder().record("XY", Bytes(40, 0x52)).user("alice", data).build(), {}, 0, 1},
        {"R with another letter", DirectoryBuilder().record("RZ", Bytes(16, 0)).build(), {},
         VXLX_DIRECTORY_E_DAMAGED, 0},
        {"300 bytes in a long-form entry in front", one_user, {{{0x81, 300}}}, 0, 1},
        {"a one-byte entry in long form", one_user, {{{0x81, 20, true}}}, 0, 1},
        {"0x83 past byte 31", one_user, {fifteen}, VXLX_DIRECTORY_E_TAG_WALK, 0},
        {"tag list ending before 0x83", one_user, {{{0x81, 4}}, {}, false, 2},
         VXLX_DIRECTORY_E_TAG_WALK, 0},
        {"0x83 length past the value buffer reads zeros", one_user, {{}, one_user.size() + 70}, 0, 1},
        {"directory shorter than its header", short_directory, {}, VXLX_DIRECTORY_E_DAMAGED, 0},
        {"count above the records", DirectoryBuilder().user("alice", data).record_count(2).build(),
         {}, VXLX_DIRECTORY_E_DAMAGED, 0},
        {"L of 5", DirectoryBuilder().record("XY", {}, 5).raw(Bytes(8, 0)).build(), {},
         VXLX_DIRECTORY_E_DAMAGED, 0},
        {"L of 0", DirectoryBuilder().record("XY", {}, 0).raw(Bytes(8, 0)).build(), {},
         VXLX_DIRECTORY_E_DAMAGED, 0},
        {"record past the directory", DirectoryBuilder().record("XY", Bytes(8, 0), 60).build(), {},
         VXLX_DIRECTORY_E_DAMAGED, 0},
        {"user data length 0xFFFF",
         DirectoryBuilder().record("RU", user_record_body("alice", data, 0xFFFF)).build(), {},
         VXLX_DIRECTORY_E_DAMAGED, 0},
        {"user body under 130 bytes", DirectoryBuilder().record("RU", Bytes(129, 0)).build(), {},
         VXLX_DIRECTORY_E_DAMAGED, 0},
        {"item body under 16 bytes", DirectoryBuilder().record("RC", Bytes(15, 0)).build(), {},
         VXLX_DIRECTORY_E_DAMAGED, 0},
        {"a cut header", DirectoryBuilder().user("alice", data).raw({'X', 'Y', 9}).record_count(2).build(),
         {}, VXLX_DIRECTORY_E_DAMAGED, 0},
    };
    for (const Case& c : cases) {
        // Puts the case's name into the message of an assertion that fails in this round.
        SCOPED_TRACE(c.name);
        set_directory(c.directory, c.placement);
        open_private();
        std::optional<VXLX_card_directory> directory;
        EXPECT_EQ(parse(directory), c.code);
        if (c.code == 0) {
            // The ASSERT forms leave the test at once, so the accesses below never touch an empty
            // optional or an empty list.
            ASSERT_TRUE(directory);
            ASSERT_EQ(directory->users.size(), c.users);
            // The string is built up to the first zero byte, so the padding of the 128-byte name
            // does not count.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(directory->users[0].name.data())),
                      "alice");
            EXPECT_EQ(directory->users[0].data, vxlx::SecureBytes(data.begin(), data.end()));
        }
        // The next case starts with a token that has neither a connection nor a selected applet.
        // The reset comes first so that the old token is gone before the new one is constructed.
        // Transactions begun by open_private stay open until TearDown ends them.
        card_.reset();
        card_ = std::make_unique<VXLX_java_card_token>(&host_, 0x01008004);
    }
}

TEST_F(CardDirectory, FieldsItemsAndADirectoryOver8KiB) {
    Bytes big(9000);
    // The term i * 13 repeats every 256 bytes; adding i / 256 raises each later block by one, so
    // chunks that were swapped or read twice would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 13 + i / 256);
    const Bytes directory = DirectoryBuilder()
                                .fields(0x1234, 0x56, 0x78)
                                .item(head, {1, 2, 3})
                                .user("bob", big)
                                .item(head, Bytes(40, 0xEE), "Rc")
                                .build();
    // Guards the test's own premise: the directory must pass 8 KiB even without the 512 bytes of
    // private records in front of it.
    ASSERT_GT(directory.size(), 8192u + 512u);
    set_directory(directory);
    open_private();
    std::optional<VXLX_card_directory> parsed;
    ASSERT_EQ(parse(parsed), 0u);
    EXPECT_EQ(parsed->first, 0x1234);
    EXPECT_EQ(parsed->second, 0x56);
    EXPECT_EQ(parsed->third, 0x78);
    EXPECT_EQ(parsed->record_count, 3);
    ASSERT_EQ(parsed->users.size(), 1u);
    EXPECT_EQ(parsed->users[0].data_length, big.size());
    EXPECT_EQ(parsed->users[0].data, vxlx::SecureBytes(big.begin(), big.end()));
    ASSERT_EQ(parsed->items.size(), 2u);
    // The items keep their card order although a user record lies between them.
    EXPECT_EQ(parsed->items[0].head, head);
    EXPECT_EQ(parsed->items[0].data, (vxlx::SecureBytes{1, 2, 3}));
    EXPECT_EQ(parsed->items[1].data, vxlx::SecureBytes(40, 0xEE));
    // Every chunk was asked for once: offsets only grow.
    std::size_t last_offset = 0, value_reads = 0;
    for (const Bytes& apdu : model_.apdu_log()) {
        // Picks the READ BUFFER commands for the value buffer, seven bytes long with the type in
        // byte 5. Selects, GET RESPONSE and tag reads drop out.
        if (apdu.size() == 7 && apdu[1] == 0x52 && apdu[5] == VXLX_BUFFER_VALUES) {
            const std::size_t offset = std::size_t(apdu[2]) << 8 | apdu[3];
            // The first read has no predecessor to compare with; each later one must lie exactly
            // one chunk behind the last.
            if (value_reads++ > 0) {
                EXPECT_EQ(offset, last_offset + 32);
            }
            last_offset = offset;
        }
    }
    // The rounded-up number of chunks over the private records and the directory together, since
    // reading starts at the front of the buffer.
    EXPECT_EQ(value_reads, (512 + directory.size() + 31) / 32);
}

TEST_F(CardDirectory, ReadLengthAndRecordHeader) {
    std::size_t size = 0;
    const BYTE short_form[] = {0x40};
    EXPECT_EQ(read_length(short_form, size), 0x40u);
    EXPECT_EQ(size, 1u);
    const BYTE long_form[] = {0xFF, 0x2C, 0x01};
    // 0xFF announces the long form, and 2C 01 is 0x012C, low byte first: 300.
    EXPECT_EQ(read_length(long_form, size), 300u);
    EXPECT_EQ(size, 3u);

    // Eight bytes are enough although L = 0x10 promises a body of 10: the header parser does not
    // touch the body, whose bounds are the directory walk's concern.
    const BYTE header[] = {'R', 'u', 0x10, 0x00, 0x34, 0x12, 0x78, 0x56};
    const VXLX_record_header parsed = parse_record_header(header);
    EXPECT_EQ(parsed.kind, VXLX_record_kind::user);
    EXPECT_EQ(parsed.body_length, 10u);
    EXPECT_EQ(parsed.value1, 0x1234);
    EXPECT_EQ(parsed.value2, 0x5678);
}

}  // namespace
