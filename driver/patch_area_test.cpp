// The patch area template's layout and the shared markers it carries, and
// the layer resetting the area at every load of the driver image.

#include "patch_area.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

TEST(driver_handover, patch_area_template_layout) {
    auto area = vxdrv_patch_area_template();
    auto byte = [&](std::size_t i) { return std::to_integer<unsigned>(area[i]); };
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(byte(i), VXHO_LEADING_BYTES[i]);
    for (std::size_t i = 4; i < 368; ++i) ASSERT_EQ(byte(i), 0x55u) << i;
    std::set<std::array<std::uint8_t, VXHO_MARKER_SIZE>> distinct;
    for (std::size_t b = 0; b < 9; ++b) {
        std::size_t at = 368 + b * 512;
        EXPECT_EQ(std::memcmp(&area[at], VXHO_MARKERS[b].data(), 128), 0) << b;
        EXPECT_NE(VXHO_MARKERS[b][0], 0x55) << b;
        distinct.insert(VXHO_MARKERS[b]);
        for (std::size_t j = 128; j < 512; j += 2) {
            ASSERT_EQ(byte(at + j), 0x34u);
            ASSERT_EQ(byte(at + j + 1), 0x12u);
        }
    }
    EXPECT_EQ(distinct.size(), 9u);
    for (std::size_t i = 4976; i < 5124; ++i) ASSERT_EQ(byte(i), 0x55u) << i;
    EXPECT_EQ(byte(5124), 0u);
}

}  // namespace
