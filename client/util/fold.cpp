// Cell arithmetic is done in the cell's own width: both the rotation and the
// addition wrap.

#include "util/fold.h"

#include <algorithm>

namespace {

// Both public functions run this one loop, at 16 or 8 bits per cell. Cells are zeroed before the
// null check, so a null text still leaves them defined.
template <class Cell, class Char>
void fold(const Char* text, Cell* cells, std::size_t count) {
    if (count == 0) return;
    std::fill(cells, cells + count, Cell{0});
    if (text == nullptr) return;
    constexpr unsigned bits = 8 * sizeof(Cell);
    std::size_t at = 0;
    for (; *text != 0; ++text) {
        // The shift works in a wider int, and the cast cuts it back: 0x61 becomes 0x8030, and
        // adding 'b' (0x62) gives 0x8092.
        const Cell rotated = static_cast<Cell>((cells[at] >> 1) | (cells[at] << (bits - 1)));
        const Cell value = static_cast<Cell>(rotated + static_cast<Cell>(*text));
        cells[at] = value == 0 ? Cell{1} : value;
        at = at + 1 == count ? 0 : at + 1;
    }
}

}  // namespace

void fold_into(const WCHAR* text, std::uint16_t* cells, std::size_t count) {
    fold(text, cells, count);
}

void fold_into_a(const char* text, std::uint8_t* cells, std::size_t count) {
    fold(reinterpret_cast<const unsigned char*>(text), cells, count);
}
