// Every PC/SC result the module names, and one it does not.

#include <gtest/gtest.h>

#include "reader_errors.h"
#include "vxlx/error.h"

namespace {

// Runs check_scard_result over a table of PC/SC results and compares the code thrown for each. The
// expected codes are written as numbers, so a changed constant in the header shows up here.
TEST(ReaderPcscResult, MapsEachResultOntoItsCode) {
    struct Row {
        std::uint32_t result, code;
    };
    const Row rows[] = {
        {0x00000000, 0},
        {0x80100003, 0xE0070007}, {0x80100004, 0xE0070007}, {0x80100005, 0xE0070007},
        {0x80100008, 0xE0070007}, {0x80100011, 0xE0070007},
        {0x80100006, 0xE0000001},
        {0x80100007, 0xE0070009}, {0x8010000A, 0xE0070009}, {0x80100066, 0xE0070009},
        {0x80100009, 0xE0070008}, {0x80100010, 0xE0070008}, {0x80100017, 0xE0070008},
        {0x8010002E, 0xE0070008},
        {0x8010000B, 0xE007000A},
        {0x8010000C, 0xE007000B}, {0x8010000D, 0xE007000B},
        {0x8010000F, 0xE007000C},
        {0x80100013, 0xE007000D}, {0x8010002F, 0xE007000D},
        {0x80100067, 0xE007000E},
        {0x80100068, 0xE007000F},
        {0x80100069, 0xE0070010},
        // Not named: the service missing, a cancelled wait, a code of no family.
        {0x8010001D, 0xE0070005}, {0x80100002, 0xE0070005}, {0x00000001, 0xE0070005},
        {0xFFFFFFFF, 0xE0070005},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.result);
        // A failing result throws before the inner comparison is made, leaving the boundary's code
        // to decide. For 0 nothing is thrown, and the inner check confirms the returned 0.
        EXPECT_EQ(VXLX_run_boundary([&] { EXPECT_EQ(check_scard_result(row.result), 0u); }), row.code);
    }
}

}  // namespace
