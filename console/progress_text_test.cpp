// The time-remaining text: rounding and the string table by hours, minutes
// and seconds, the prefix, the formatted text and the dots.

#include "progress_text.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeText, ChoosesTheStringAndNumbersByHoursMinutesAndSeconds) {
    struct Case {
        std::uint32_t seconds;
        VXLX_string_call call;
    };
    const Case cases[] = {
        {7321, {4089, {2}}},      // above two hours: down to ten minutes, 7200
        {3700, {4088, {1}}},      // above one hour: down to five minutes, 3600
        {3960, {4079, {1, 5}}},   // down to 3900
        {7199, {4079, {1, 55}}},  // down to 6900
        {7200, {4089, {2}}},
        {3600, {4088, {1}}},
        {660, {4091, {11}}},
        {600, {4091, {10}}},
        {601, {4085, {10, 1}}},
        {125, {4082, {2, 5}}},
        {60, {4090, {1}}},
        {61, {4084, {1, 1}}},
        {65, {4083, {1, 5}}},
        {1, {4087, {1}}},
        {0, {4086, {0}}},
        {59, {4086, {59}}},
        {0xFFFFFFFF, {4089, {1193046}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(VXLX_time_text_call(c.seconds), c.call);
    }
}

std::u16string test_strings(UINT id) {
    switch (id) {
        case VXLX_IDS_ENCRYPTING: return u"Enc";
        case VXLX_IDS_DECRYPTING: return u"Dec";
        case 4083: return u"[%s|%d|%d]";
        default: return u"<%s>";
    }
}

TEST(TimeText, FormatsThePrefixTheNumbersAndTheDots) {
    EXPECT_EQ(VXLX_time_text_prefix(true, 'D'), u"Encrypting D:");
    EXPECT_EQ(VXLX_time_text_prefix(false, 0), u"Decrypting");
    EXPECT_EQ(VXLX_time_text(65, true, 'D', 3), u"Encrypting D:\tAbout 1 minute 5 seconds remaining...");
    EXPECT_EQ(VXLX_time_text(7321, false, 0, 1), u"Decrypting\tOver 2 hours remaining.");
    EXPECT_EQ(VXLX_time_text(65, false, 'E', 0, test_strings), u"[Dec E:|1|5]");
    // Dots never run past five, and a string the console lacks formats to nothing.
    EXPECT_EQ(VXLX_time_text(65, true, 0, 9, test_strings), u"[Enc|1|5].....");
    EXPECT_EQ(VXLX_time_text(65, true, 0, 2, [](UINT) { return std::u16string(); }), u"..");
}

TEST(TimeText, EveryStringOfTheTableIsTheConsoles) {
    for (const std::uint32_t seconds : {7321u, 3700u, 3960u, 660u, 601u, 125u, 60u, 61u,
                                        65u, 1u, 0u}) {
        SCOPED_TRACE(seconds);
        const VXLX_string_call call = VXLX_time_text_call(seconds);
        const std::u16string text = VXLX_console_string(call.string_id);
        EXPECT_EQ(text.substr(0, 3), u"%s\t");
        // One %d per number, no more.
        std::size_t numbers = 0;
        for (std::size_t at = text.find(u"%d"); at != std::u16string::npos; at = text.find(u"%d", at + 1))
            ++numbers;
        EXPECT_EQ(numbers, call.arguments.size());
    }
}

TEST(DotCounter, RunsFromTheMiddleAndRoundsAgain) {
    VXLX_dot_counter counter;
    std::vector<std::size_t> dots;
    for (int i = 0; i < 12; ++i) dots.push_back(counter.next());
    EXPECT_EQ(dots, (std::vector<std::size_t>{3, 3, 4, 4, 5, 5, 1, 1, 2, 2, 3, 3}));
}

}  // namespace
