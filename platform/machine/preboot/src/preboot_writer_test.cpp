// The stand-in's records at the offsets each layout names, and the three
// places it leaves them; the driver's tests read them back.

#include "machine/preboot_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vaultrix/handover_constants.h"

namespace {

using namespace machine::preboot;

// Checks build_record against literal offsets for two layouts, then each placing function with and
// without the target it needs. values_500 relies on the HookValues defaults for version 5.00, and
// its distinct values make a misplaced field visible.
HookValues values_500() {
    HookValues v;
    v.algorithm_id = 7;
    v.key.assign(32, 0xC5);
    v.key_length = 32;
    v.value1 = 0x01020304;
    v.boot_flags_byte = 0x80;
    return v;
}

TEST(preboot_writer, record_fields_at_their_layout_offsets) {
    auto r = build_record(values_500());
    ASSERT_EQ(r.size(), 3072u);
    EXPECT_EQ(std::memcmp(&r[3], VXHO_SIGNATURE, 17), 0);
    EXPECT_EQ(r[2048], 'v');
    EXPECT_EQ(r[2049], 'x');
    EXPECT_EQ(r[2050], 5);
    EXPECT_EQ(r[2051], 0);
    EXPECT_EQ(r[2065], 7);
    EXPECT_EQ(r[2069], 32);
    EXPECT_EQ(r[2070], 0xC5);
    // 0x01020304 is stored low byte first, so 04 is at 2327 and 01 at 2330.
    EXPECT_EQ(r[2327], 0x04);
    EXPECT_EQ(r[2330], 0x01);
    EXPECT_EQ(r[2060], 0x80);

    HookValues unknown;
    // No layout row has version 5.01, and an empty record is how build_record says so.
    unknown.minor = 1;
    EXPECT_TRUE(build_record(unknown).empty());

    HookValues v4;
    v4.major = 4;
    v4.minor = 0x10;
    v4.ept = {{1, 2, 100, 200}};
    auto r4 = build_record(v4);
    ASSERT_FALSE(r4.empty());
    EXPECT_EQ(r4[2949], 0x12);
    // Both limits fit in one byte, so looking at the lowest byte of each u32 is enough.
    EXPECT_EQ(r4[2950], 100);
    EXPECT_EQ(r4[2954], 200);
}

TEST(preboot_writer, forms_need_their_markers) {
    auto r = build_record(values_500());
    std::vector<std::byte> area(VXHO_PATCH_AREA_SIZE, std::byte{0x55});
    // The area has the right size but only filler in it, so the refusal comes from the markers.
    EXPECT_FALSE(write_image_form(area, r));
    for (std::size_t b = 0; b < 9; ++b)
        std::memcpy(&area[368 + b * 512], VXHO_MARKERS[b].data(), 128);
    ASSERT_TRUE(write_image_form(area, r));
    // Payload 0 belongs in the second block, behind its 128 marker bytes; the next line checks the
    // last payload in the ninth.
    EXPECT_EQ(std::memcmp(&area[368 + 512 + 128], r.data(), 384), 0);
    EXPECT_EQ(std::memcmp(&area[368 + 8 * 512 + 128], r.data() + 7 * 384, 384), 0);

    std::vector<std::byte> low(64 * 1024);
    // At 60 KB the window has 4096 bytes left for the 3072-byte record; at 63 KB only 1024 are
    // left.
    EXPECT_TRUE(write_low_memory_form(low, 60, r));
    EXPECT_FALSE(write_low_memory_form(low, 63, r));

    std::vector<std::uint8_t> value(6144, 0);
    EXPECT_FALSE(write_int13data_form(value, r));
}

}  // namespace
