#pragma once
// Folding a text into a fixed number of cells: each character is added to a
// rotated cell value, cycling through the cells. Hosts expose these as their
// fold_text / fold_text_a operations.

#include "win32/types.h"

#include <cstddef>
#include <cstdint>

// Zeroes `count` cells, then folds each character of `text` (null: none) into
// them in turn: cell = rotr16(cell, 1) + character, with 0 stored as 1.
// A count of 0 does nothing.
void fold_into(const WCHAR* text, std::uint16_t* cells, std::size_t count);

// The same with 8-bit cells and the bytes of a narrow text.
void fold_into_a(const char* text, std::uint8_t* cells, std::size_t count);
