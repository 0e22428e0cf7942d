// Little-endian record codecs: field order and byte order, and that a short
// record is the caller's error code with nothing read or written past it.

#include "vxlx/records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

// Writes a record field by field, reads it back, and then asks for more than is left. The code
// given to the reader or writer is the one it must throw, so the tests pass this value in and
// compare it with what thrown_code catches. After a refusal the offset must be where the last good
// field ended.
constexpr std::uint32_t short_record = 0xE002ABCD;

std::uint32_t thrown_code(auto&& body) {
    try {
        body();
    } catch (const VXLX_error& error) {
        return error.code();
    }
    return 0;
}

TEST(Records, WriterAndReaderAgreeOnLittleEndianFields) {
    // 19 is the exact sum of the fields: 1 + 2 + 4 + 8 + 2 + 2.
    std::array<std::byte, 19> bytes{};
    vxlx::RecordWriter writer(bytes.data(), bytes.size(), short_record);
    writer.u8(0x01);
    writer.u16(0x0302);
    writer.u32(0x07060504);
    writer.u64(0x0F0E0D0C0B0A0908);
    writer.bytes("\x10\x11", 2);
    writer.zeros(2);
    EXPECT_EQ(writer.remaining(), 0u);
    // The values are chosen so that low byte first gives 1, 2, 3 and so on: 0x0302 is stored as 02
    // 03. The two zeros at the end fall outside this loop.
    for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(std::to_integer<int>(bytes[i]), int(i) + 1);

    vxlx::RecordReader reader(bytes.data(), bytes.size(), short_record);
    EXPECT_EQ(reader.u8(), 0x01);
    EXPECT_EQ(reader.u16(), 0x0302);
    EXPECT_EQ(reader.u32(), 0x07060504u);
    EXPECT_EQ(reader.u64(), 0x0F0E0D0C0B0A0908u);
    EXPECT_EQ(reader.take(2).size(), 2u);
    reader.skip(2);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(Records, ShortRecordsThrowTheCallersCodeAndStayPut) {
    const std::array<std::byte, 6> bytes{};
    struct Case { const char* name; void (*read)(vxlx::RecordReader&); };
    const Case cases[] = {
        {"u32 across the end", [](vxlx::RecordReader& r) { r.u32(); }},
        {"u64", [](vxlx::RecordReader& r) { r.u64(); }},
        {"huge take", [](vxlx::RecordReader& r) { r.take(std::numeric_limits<std::size_t>::max()); }},
        {"seek past the end", [](vxlx::RecordReader& r) { r.seek(7); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vxlx::RecordReader reader(bytes, short_record);
        reader.u16();
        reader.u8();
        // Three of the six bytes are used, so a u32 is one byte short. For the huge take, offset
        // plus size would wrap round to 2 and seem to fit.
        EXPECT_EQ(thrown_code([&] { c.read(reader); }), short_record);
        EXPECT_EQ(reader.offset(), 3u);
    }

    std::array<std::byte, 4> out{};
    vxlx::RecordWriter writer(out, short_record);
    writer.u16(0xFFFF);
    // Two bytes are left for a field of four; a partial write would leave 0xFF in out[2].
    EXPECT_EQ(thrown_code([&] { writer.u32(0xFFFFFFFF); }), short_record);
    EXPECT_EQ(std::to_integer<int>(out[2]), 0) << "nothing of the refused field written";
    EXPECT_EQ(writer.offset(), 2u);
}

}  // namespace
