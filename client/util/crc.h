#pragma once
// CRC-32 (zlib's polynomial and start value) of texts and bytes; the text
// form is the one hosts expose as crc_text.

#include "win32/types.h"

#include <cstddef>
#include <cstdint>

// CRC-32 of the text's UTF-16LE bytes without terminator; null counts as empty.
std::uint32_t crc32_text(const WCHAR* text);

// CRC-32 of `size` bytes, continuing from `crc` (0 starts a new one), so that
// pieces may be fed in turn.
std::uint32_t crc32_bytes(const void* data, std::size_t size, std::uint32_t crc = 0);
