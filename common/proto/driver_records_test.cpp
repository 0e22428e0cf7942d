// Byte images of the driver's records and the command table, checked against
// offsets written out here by hand rather than taken from the headers.

#include "vaultrix/chain_records.h"
#include "vaultrix/driver_protocol.h"
#include "vaultrix/driver_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A record image built field by field at literal offsets.
class Image {
public:
    // Bytes that no put or fill names stay zero, so a gap or an unset field must also encode as
    // zero to match.
    explicit Image(std::size_t size) : bytes_(size, 0) {}
    // Stores the low width bytes of value, least significant first: put(2, 3, 4) leaves 03 00 00
    // 00 at offsets 2 to 5. Width must not exceed 8, since a shift by 64 or more is undefined. A
    // field that runs past the image makes at() throw instead of writing outside it.
    Image& put(std::size_t offset, std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) bytes_.at(offset + i) = std::uint8_t(value >> (8 * i));
        return *this;
    }
    // Writes a rising run, so an array field that is shifted or reversed no longer matches.
    // fill(8, 16, 0x30) gives 0x30 to 0x3F; values past 0xFF wrap to 0.
    Image& fill(std::size_t offset, std::size_t count, std::uint8_t first) {
        for (std::size_t i = 0; i < count; ++i) bytes_.at(offset + i) = std::uint8_t(first + i);
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// Yields the same bytes as Image::fill for the same first value; that is how the array fields of a
// sample record and its image agree.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t first) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = std::uint8_t(first + i);
    return out;
}

template <class Record>
Bytes encoded(const Record& record) {
    // The 0xEE prefill exposes a byte the encoder forgets: were the buffer zeroed, a skipped zero
    // field would look correct.
    Bytes out(Record::size, 0xEE);
    vxproto::encode(record, std::span<std::uint8_t, Record::size>(out.data(), Record::size));
    return out;
}

template <class Record>
Bytes reencoded(const Bytes& image) {
    // The image must hold at least Record::size bytes, because the span takes its length from the
    // type and not from the vector.
    Record record;
    vxproto::decode(std::span<const std::uint8_t, Record::size>(image.data(), Record::size),
                    record);
    return encoded(record);
}

// The two functions hide the record type, so cases for different records fit in one vector and one
// loop checks them.
struct CodecCase {
    const char* name;
    Bytes image;                              // the wire form, by hand
    std::function<Bytes()> encode_sample;     // the same record from values
    std::function<Bytes(const Bytes&)> round; // decode then encode
};

template <class Record>
CodecCase codec_case(const char* name, const Image& image, const Record& sample) {
    // The sample is captured by value because the argument is usually a temporary, gone by the
    // time the test calls encode_sample. The second lambda captures nothing; the record type is
    // fixed in it through the template argument.
    return {name, image.bytes(), [sample] { return encoded(sample); },
            [](const Bytes& b) { return reencoded<Record>(b); }};
}

// The bytes inside each integer differ from one another, so a swapped byte order or an offset
// wrong by one changes the result.
VXDRV_disk_info sample_disk_info() {
    VXDRV_disk_info r;
    r.leading = counting<16>(0xA0);
    r.alg_id = 0x0440000D;
    r.db_id = 0x11223344;
    r.machine_id = 0x55667788;
    r.vxfs_map_sector = 0x0102030405060708;
    r.vxfs_map_count = 0x090A;
    r.key_check = 0x1112131415161718;
    r.trailing = counting<22>(0xC0);
    return r;
}

VXDRV_partition_entry sample_partition() {
    VXDRV_partition_entry r;
    r.number = 2;
    r.type = 7;
    r.boot_indicator = 1;
    r.recognised = 1;
    r.drive_letter = 'C';
    // Both sector numbers have bits above the low 32 (upper halves 8 and 1), so a codec that
    // handled just 32 bits would lose them.
    r.first = 0x0000000800000003;
    r.count = 0x00000001F0000005;
    r.bus = 3;
    r.reserved = counting<64>(0x40);
    return r;
}

VXDRV_disk_state sample_state() {
    VXDRV_disk_state r;
    r.count = 2;
    r.runs[0] = {0x100000001, 0x20};
    r.runs[1] = {0x300000003, 0x40};
    // Slot 29 lies beyond count, which is 2. It shows that the codec carries all thirty slots and
    // not just the counted ones. Its place in the image is 4 + 29 * 12 = 352.
    r.runs[29] = {0xFFFF, 1};
    return r;
}

VXDRV_dump_callbacks sample_dump() {
    // The leading length word is not assigned here, yet the image expects 86 in it, which is 22
    // bytes of fields plus the 64 reserved ones.
    VXDRV_dump_callbacks r;
    r.disk = 3;
    r.start = 0x80001000;
    r.write = 0x80002000;
    r.finish = 0x80001000;
    r.context = 0x12345678;
    r.reserved = counting<64>(1);
    return r;
}

VXDRV_partition_request sample_partition_request() {
    VXDRV_partition_request r;
    r.subcommand = VXDRV_PARTITION_QUERY_REGIONS;
    r.status = 0xE0020009;
    r.reserved = counting<16>(0x30);
    r.disk = 1;
    r.partition = 4;
    r.result = 1;
    return r;
}

VXLX_chain_trailer sample_trailer() {
    // The first four bytes are not assigned here either; the image expects 0x73665856 there
    // without help from the caller.
    VXLX_chain_trailer r;
    r.type = CHAIN_VXFS_MAP;
    r.index = 0x01020304;
    r.display = '|';
    r.length = 480;
    r.previous = 0x1112131415161718;
    r.next = 0x2122232425262728;
    r.checksum = 0xDEADBEEF;
    return r;
}

std::vector<CodecCase> codec_cases() {
    // Command and status are the fields set here. The image wants the length 76 at offset 0 and
    // zeros from offset 12 to the end.
    VXDRV_request_header header;
    header.command = VXDRV_CRYPT_SECTORS;
    header.status = 0xE0020016;
    VXDRV_crypt_slot_record slot;
    slot.bytes = counting<32>(0x90);
    // When a layout changes, its image must be edited here by hand. A record that grows or shrinks
    // also fails on length, since vectors of different sizes never compare equal.
    return {
        codec_case("request header",
                   Image(76).put(0, 76, 4).put(4, 0x0D, 4).put(8, 0xE0020016, 4), header),
        codec_case("disk info, u64 at 28 and 38",
                   Image(68).fill(0, 16, 0xA0).put(16, 0x0440000D, 4).put(20, 0x11223344, 4)
                       .put(24, 0x55667788, 4).put(28, 0x0102030405060708, 8)
                       .put(36, 0x090A, 2).put(38, 0x1112131415161718, 8).fill(46, 22, 0xC0),
                   sample_disk_info()),
        codec_case("sector run", Image(12).put(0, 0x123456789A, 8).put(8, 77, 4),
                   VXDRV_sector_run{0x123456789A, 77}),
        codec_case("disk state, 30 run slots",
                   Image(364).put(0, 2, 4).put(4, 0x100000001, 8).put(12, 0x20, 4)
                       .put(16, 0x300000003, 8).put(24, 0x40, 4).put(352, 0xFFFF, 8)
                       .put(360, 1, 4),
                   sample_state()),
        codec_case("partition entry, u64 at 17 and 25",
                   Image(98).put(0, 2, 4).put(4, 7, 4).put(8, 1, 4).put(12, 1, 4).put(16, 'C', 1)
                       .put(17, 0x0000000800000003, 8).put(25, 0x00000001F0000005, 8)
                       .put(33, 3, 1).fill(34, 64, 0x40),
                   sample_partition()),
        codec_case("VXFS map entry, u64 at 4",
                   Image(16).put(0, 128, 4).put(4, 0x7766554433, 8).put(12, 4096, 4),
                   VXDRV_vxfs_map_entry{128, 0x7766554433, 4096}),
        codec_case("located sector", Image(12).put(0, 5, 4).put(4, 0xABCDEF012345, 8),
                   VXDRV_located_sector{5, 0xABCDEF012345}),
        codec_case("crypt slot record", Image(32).fill(0, 32, 0x90), slot),
        codec_case("dump callbacks",
                   Image(86).put(0, 86, 2).put(2, 3, 4).put(6, 0x80001000, 4)
                       .put(10, 0x80002000, 4).put(14, 0x80001000, 4).put(18, 0x12345678, 4)
                       .fill(22, 64, 1),
                   sample_dump()),
        codec_case("partition request",
                   Image(33).put(0, 0, 4).put(4, 0xE0020009, 4).fill(8, 16, 0x30).put(24, 1, 4)
                       .put(28, 4, 4).put(32, 1, 1),
                   sample_partition_request()),
        codec_case("chain trailer, index at 5, sectors at 12 and 20",
                   Image(32).put(0, 0x73665856, 4).put(4, 3, 1).put(5, 0x01020304, 4)
                       .put(9, '|', 1).put(10, 480, 2).put(12, 0x1112131415161718, 8)
                       .put(20, 0x2122232425262728, 8).put(28, 0xDEADBEEF, 4),
                   sample_trailer()),
    };
}

// The order of the checks helps in reading a failure. The first pins the encoder to the image;
// given that, the second pins the decoder, because a field read from the wrong offset is written
// back to its proper place with the wrong bytes.
TEST(proto_records, CodecsMatchTheWireImagesBothWays) {
    for (const CodecCase& c : codec_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.encode_sample(), c.image);
        EXPECT_EQ(c.round(c.image), c.image);
    }
}

TEST(proto_records, CryptSlotViewsPlaceTheirFieldsAndZeroTheRest) {
    const VXDRV_crypt_progress progress{2, 'D', 1, 42, 0x01020304};
    const VXDRV_crypt_slot_record slot1 = vxproto::make_crypt_slot(progress);
    // The progress view fills 4 + 1 + 1 + 1 + 4 = 11 bytes, with seconds_left unaligned at 7.
    // Bytes 11 to 31 must be zero.
    const Bytes image = Image(32).put(0, 2, 4).put(4, 'D', 1).put(5, 1, 1).put(6, 42, 1)
                            .put(7, 0x01020304, 4).bytes();
    EXPECT_EQ(Bytes(slot1.bytes.begin(), slot1.bytes.end()), image);
    const VXDRV_crypt_progress back = vxproto::crypt_progress(slot1);
    EXPECT_EQ(back.disk, 2u);
    EXPECT_EQ(back.drive_letter, 'D');
    EXPECT_EQ(back.encrypt, 1);
    EXPECT_EQ(back.percent, 42);
    EXPECT_EQ(back.seconds_left, 0x01020304u);

    // Value-initialised so that the 24 entries not set below are known zeros when the whole array
    // is compared at the end.
    VXDRV_crypt_drive_states states{};
    states[0] = 0x22;   // c, state 1
    states[25] = 0x59;  // z, state 2
    const VXDRV_crypt_slot_record slot2 = vxproto::make_crypt_slot(states);
    EXPECT_EQ(slot2.bytes[0], 0x22);
    EXPECT_EQ(slot2.bytes[25], 0x59);
    // One byte per drive letter takes up bytes 0 to 25, leaving six that must be cleared.
    for (std::size_t i = 26; i < 32; ++i) EXPECT_EQ(slot2.bytes[i], 0) << i;
    EXPECT_EQ(vxproto::crypt_drive_states(slot2), states);
}

// A count read from a record can be any 32-bit value, so code that walks the runs needs run_count
// as its bound: 0xFFFFFFFF becomes 30, while 7 passes unchanged.
TEST(proto_records, RunCountNeverExceedsTheRunSlots) {
    VXDRV_disk_state state;
    state.count = 0xFFFFFFFF;
    EXPECT_EQ(vxproto::run_count(state), 30u);
    state.count = 7;
    EXPECT_EQ(vxproto::run_count(state), 7u);
}

TEST(proto_records, CommandTableHasEveryCommandExcept1C) {
    // Codes 0x00 to 0x1E are 31 values; without 0x1C that leaves 30 rows. 0x1F, the first code
    // past the end, must not be found.
    EXPECT_EQ(VXDRV_command_table.size(), 30u);
    EXPECT_EQ(VXDRV_find_command(0x1C), nullptr);
    EXPECT_EQ(VXDRV_find_command(0x1F), nullptr);
    for (std::uint32_t command = 0; command <= 0x1E; ++command) {
        if (command == 0x1C) continue;
        const auto* row = VXDRV_find_command(command);
        // ASSERT stops the test here, because the next line dereferences row.
        ASSERT_NE(row, nullptr) << command;
        // 76 is the size of the request header, so no command may accept a request too short to
        // hold one.
        EXPECT_GE(row->min_length, 76u) << row->name;
    }
}

TEST(proto_records, CommandTableMarksWhoMaySend) {
    // The privileged set: an unprivileged caller is refused these, and may
    // send every other command (0x11 only to read).
    const std::uint32_t privileged[] = {0x02, 0x04, 0x07, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                                        0x10, 0x13, 0x14, 0x15, 0x17, 0x18, 0x1A, 0x1B,
                                        0x1E};
    // The loop goes over the table and not the list, so a new row is expected to need no privilege
    // until its command is added to the list above.
    for (const auto& row : VXDRV_command_table) {
        SCOPED_TRACE(row.name);
        const bool listed = std::find(std::begin(privileged), std::end(privileged),
                                      row.command) != std::end(privileged);
        // The boot flags command is tested first because a plain list cannot express write_only.
        // For the others, 0x0D is listed and must be required, while 0x00 is not and must be none.
        const VXDRV_privilege expected = row.command == VXDRV_BOOT_FLAGS
                                             ? VXDRV_privilege::write_only
                                             : (listed ? VXDRV_privilege::required
                                                       : VXDRV_privilege::none);
        EXPECT_EQ(row.privilege, expected);
        // Comparing two conditions checks both directions: the dump callbacks row must be
        // kernel_mode, and no other row may be.
        EXPECT_EQ(row.requestor == VXDRV_requestor::kernel_mode,
                  row.command == VXDRV_GET_DUMP_CALLBACKS);
    }
}

}  // namespace
