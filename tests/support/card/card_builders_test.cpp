// The builders state the lengths they are asked to, sound or damaged; read
// back here by a walk written from the card's layout, not by the builders.

#include "card_builders.h"

#include <gtest/gtest.h>

namespace {

// Checks the builders by parsing their output with small independent readers, so a mistake in a
// builder is not repeated in the check. u16_at is the base of both walks: find_directory follows
// tag entries to 0x83, adding up value lengths, and record_offsets hops from record to record. The
// tests compare where these walks land with positions worked out from the layout. Reads through
// at() throw when a walk leaves the buffer, so a wrong length fails the test.
std::size_t u16_at(const Bytes& bytes, std::size_t at) { return bytes.at(at) | bytes.at(at + 1) << 8; }

struct DirectoryEntry {
    std::size_t position;  // of the 0x83 tag byte in the tag buffer
    std::size_t offset;    // the directory's in the value buffer
    std::size_t length;
};

// The tag walk as the card's layout defines it, without the 32-byte limit.
DirectoryEntry find_directory(const Bytes& tag) {
    // Starts behind the u16 list length, which the walk does not use; that is why a case may state
    // a false one.
    std::size_t at = 2, offset = 0;
    // Ends only at tag 0x83 or with the exception at() throws past the buffer's end.
    for (;;) {
        const std::size_t length = tag.at(at + 1) == 0xFF ? u16_at(tag, at + 2) : tag.at(at + 1);
        if (tag.at(at) == 0x83) return {at, offset, length};
        offset += length;
        // A long entry takes four bytes and a short one two: 81 FF 2C 01 adds 300 to the offset
        // and moves from 2 to 6.
        at += tag.at(at + 1) == 0xFF ? 4 : 2;
    }
}

// Offsets of the records a directory's own lengths lead to.
std::vector<std::size_t> record_offsets(const Bytes& directory) {
    std::vector<std::size_t> offsets;
    // Records start behind the 7-byte header. At least four bytes, code and length, must be left,
    // so a header cut shorter is not listed. Each step is at least 2, so the loop ends even on a
    // length of 0.
    for (std::size_t at = 7; at + 4 <= directory.size(); at += u16_at(directory, at + 2) + 2) {
        offsets.push_back(at);
    }
    return offsets;
}

}  // namespace

TEST(CardBuilders, DirectoryRecordsSitWhereTheirLengthsSay) {
    const Bytes data{1, 2, 3, 4, 5};
    const Bytes directory = DirectoryBuilder()
                                .fields(0x1234, 0x56, 0x78)
                                .user("S-1-5-21-7-1001", data, "Ru")
                                .item({0xC1}, Bytes(3, 0xC2))
                                .record("XY", Bytes(2, 0xEE))
                                .build();
    EXPECT_EQ(u16_at(directory, 2), 0x1234u);
    EXPECT_EQ(directory[4], 0x56);
    EXPECT_EQ(directory[5], 0x78);
    EXPECT_EQ(directory[6], 3) << "record count";
    const std::vector<std::size_t> at = record_offsets(directory);
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(Bytes(directory.begin() + 7, directory.begin() + 9), (Bytes{'R', 'u'}));
    // The first record's length field is at 7 + 2. With 5 data bytes it states 6 + 130 + 5 = 141,
    // which puts the second record at 7 + 141 + 2 = 150.
    EXPECT_EQ(u16_at(directory, 9), 6u + 130 + data.size());
    // The body starts at 7 + 8 = 15, and the name's zero padding ends the string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&directory[15])), "S-1-5-21-7-1001");
    EXPECT_EQ(u16_at(directory, 15 + 128), data.size());
    EXPECT_EQ(Bytes(directory.begin() + 15 + 130, directory.begin() + 15 + 130 + 5), data);
    EXPECT_EQ(directory[at[1]], 'R');
    EXPECT_EQ(directory[at[1] + 1], 'C');
    EXPECT_EQ(u16_at(directory, at[1] + 2), 6u + 16 + 3);
    EXPECT_EQ(directory[at[1] + 8], 0xC1);
    EXPECT_EQ(directory[at[2]], 'X');
    // The last record has a 2-byte body and so takes 10 bytes: it starts at 177 in a directory of
    // 187.
    EXPECT_EQ(at[2] + 10, directory.size()) << "the last record ends the directory";
}

TEST(CardBuilders, DamagedCardsStateTheLengthsTheyClaim) {
    const Bytes small = DirectoryBuilder().user("S-1-5-21-7-1001", Bytes(16, 0x33)).build();
    const Bytes big = DirectoryBuilder().item({}, Bytes(9 * 1024, 0x44)).build();

    // A record claiming 100 bytes more than the directory holds.
    const Bytes overrun = DirectoryBuilder().record("RU", user_record_body("x", {}), 236).build();
    EXPECT_EQ(7 + 2 + u16_at(overrun, 9), overrun.size() + 100);

    // A user record whose data length runs past its body.
    const Bytes long_data =
        DirectoryBuilder().record("RU", user_record_body("x", Bytes(4, 1), 0xFFFF)).build();
    EXPECT_EQ(u16_at(long_data, 15 + 128), 0xFFFFu);
    EXPECT_EQ(long_data.size(), 7u + 8 + 130 + 4);

    // A header cut by the directory's end, and a count above the records.
    const Bytes cut = DirectoryBuilder().user("x", {}).raw({'R', 'U', 0x40}).record_count(5).build();
    EXPECT_EQ(cut[6], 5);
    EXPECT_EQ(cut.size(), 7u + 8 + 130 + 3);

    struct Case {
        const char* name;
        Bytes directory;
        DirectoryPlacement placement;
        std::size_t position, offset, length;
        std::size_t list_length;
    };
    // The last three numbers are the directory's offset, its stated length and the list length.
    // The small directory has 161 bytes and fits the short form, while the 9247 bytes of the big
    // one force the long form and so a list of 2 + 4 = 6. In the last row fifteen 2-byte entries
    // put tag 0x83 at 2 + 30 = 32.
    const Case cases[] = {
        {"directory first", small, {}, 2, 0, small.size(), 2},
        {"behind a 300-byte entry", small, {.before = {{0x81, 300}}}, 6, 300, small.size(), 6},
        {"one-byte length in long form", small, {.before = {{0x81, 16, true}}}, 6, 16, small.size(), 6},
        {"past 8 KiB", big, {.before = {{0x81, 8}}}, 4, 8, big.size(), 6},
        {"0x83 length past the value buffer", small, {.length = small.size() + 64}, 2, 0,
         small.size() + 64, 2},
        {"tag list length given", small, {.list_length = 1}, 2, 0, small.size(), 1},
        {"walk leaving the first 32 bytes", small,
         {.before = std::vector<TagEntry>(15, TagEntry{0x81, 1})}, 32, 15, small.size(), 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CardBuffers buffers = card_buffers(c.directory, c.placement);
        const DirectoryEntry entry = find_directory(buffers.tag);
        EXPECT_EQ(entry.position, c.position);
        EXPECT_EQ(entry.offset, c.offset);
        EXPECT_EQ(entry.length, c.length);
        EXPECT_EQ(u16_at(buffers.tag, 0), c.list_length);
        // Uses the directory's real size and not c.length, because a false 0x83 length changes the
        // tag buffer only.
        ASSERT_EQ(buffers.value.size(), c.offset + c.directory.size());
        EXPECT_EQ(Bytes(buffers.value.begin() + static_cast<std::ptrdiff_t>(c.offset), buffers.value.end()),
                  c.directory);
    }
}

TEST(CardBuilders, PlainKeyContainerLaysOutTypedEntries) {
    std::array<std::uint8_t, 32> key;
    // The key runs from 0x80 to 0x9F, so none of its bytes can be mistaken for the 0xA5 filler.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
    const Bytes payload = plain_key_container({{0, {7, 7}}, key_entry_44(key), {2, {9}, 40}});
    Bytes expected{1, 0, 3, 0, /* type 0 */ 0, 0, 2, 0, 7, 7, /* key */ 1, 0, 44, 0};
    expected.insert(expected.end(), 12, 0xA5);
    expected.insert(expected.end(), key.begin(), key.end());
    expected.insert(expected.end(), {/* type 2, stated 40 */ 2, 0, 40, 0, 9});
    EXPECT_EQ(payload, expected);

    // A count of 33 without a single entry leaves just the four header bytes.
    const Bytes odd = plain_key_container({}, 2, 33);
    EXPECT_EQ(odd, (Bytes{2, 0, 33, 0}));
}
