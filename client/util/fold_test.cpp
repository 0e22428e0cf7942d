// Folding texts into cells: the rotate-and-add rule, the zero guard and the
// cycling through cells, in both widths.

#include "util/fold.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the fold against cell values worked out by hand, once per width, with the size of the
// expected vector serving as the cell count. In the one-cell zero case 'a' rotates to 0x8030, and
// adding 0x7FD0 wraps to 0, which is stored as 1.
TEST(Fold, WideCells) {
    struct Case { const char* name; const WCHAR* text; std::vector<std::uint16_t> cells; };
    const Case cases[] = {
        {"ab into one cell", u"ab", {0x8092}},
        {"a result of zero is stored as one", u"a\u7FD0", {1}},
        {"cells are used in turn", u"abc", {0x8093, 0x62}},
        {"unused cells are zeroed", u"a", {0x61, 0, 0}},
        {"null text", nullptr, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a non-zero fill, so a cell that fold_into failed to clear would show.
        std::vector<std::uint16_t> cells(c.cells.size(), 0xEEEE);
        fold_into(c.text, cells.data(), cells.size());
        EXPECT_EQ(cells, c.cells);
    }
}

// In 8 bits 'a' rotates to 0xB0, so adding 'P' (0x50) wraps to 0 and is stored as 1.
TEST(Fold, NarrowCells) {
    struct Case { const char* name; const char* text; std::vector<std::uint8_t> cells; };
    const Case cases[] = {
        {"ab into one cell", "ab", {0x12}},
        {"a result of zero is stored as one", "aP", {1}},
        {"bytes above 127 count unsigned", "\xFF", {0xFF}},
        {"cells are used in turn", "abc", {0x13, 0x62}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> cells(c.cells.size(), 0xEE);
        fold_into_a(c.text, cells.data(), cells.size());
        EXPECT_EQ(cells, c.cells);
    }
}

TEST(Fold, NoCellsTouchesNothing) {
    std::uint16_t cell = 0xEEEE;
    fold_into(u"abc", &cell, 0);
    EXPECT_EQ(cell, 0xEEEE);
}

}  // namespace
