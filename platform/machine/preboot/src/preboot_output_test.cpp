// The stand-in's output as the kernel host takes it: only a whole, sound
// frame passes.

#include "machine/preboot_output.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace machine::preboot;

// Sends a record through encode_output and parse_output, then feeds the parser frames that are
// each wrong in one respect. A refused frame must also leave the caller's forms and record as they
// were.
TEST(preboot_output, round_trip_and_malformed_frames) {
    const std::vector<std::uint8_t> record(3072, 0xA5);
    const vxlx::SecureBytes good = encode_output(form_image | form_int13data, record);
    std::uint8_t forms = 0;
    vxlx::SecureBytes back;
    ASSERT_TRUE(parse_output(good, forms, back));
    EXPECT_EQ(forms, form_image | form_int13data);
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), record);

    // Works on a copy, so each case made with it differs from the good frame in one byte.
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        vxlx::SecureBytes bytes = good;
        bytes[at] = value;
        return bytes;
    };
    const struct {
        const char* what;
        vxlx::SecureBytes bytes;
    } bad[] = {
        {"empty", {}},
        {"header only", vxlx::SecureBytes(good.begin(), good.begin() + output_header_size)},
        {"short record", vxlx::SecureBytes(good.begin(), good.end() - 1)},
        {"trailing byte", [&] { auto b = good; b.push_back(0); return b; }()},
        {"magic", changed(0, 'X')},
        {"no form", changed(4, 0)},
        {"unknown form", changed(4, 0x9)},
        {"reserved byte", changed(6, 1)},
        {"length past the cap", encode_output(form_image, std::vector<std::uint8_t>(output_record_cap + 1))},
    };
    for (const auto& b : bad) {
        // 0x55 has bits outside form_mask and no good frame here yields three bytes, so a parser
        // that wrote its results before refusing would be noticed.
        forms = 0x55;
        back.assign(3, 1);
        EXPECT_FALSE(parse_output(b.bytes, forms, back)) << b.what;
        EXPECT_EQ(forms, 0x55) << b.what;
        EXPECT_EQ(back.size(), 3u) << b.what;
    }
}

}  // namespace
