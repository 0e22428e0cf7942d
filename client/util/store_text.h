#pragma once
// Compact storage of a text in a fixed field of a record: narrow (ANSI) when
// every character fits in a byte, otherwise UTF-16LE behind a U+FEFF mark.

#include "win32/types.h"

#include <cstdint>

// The two text services store_text needs from its host environment.
class VXLX_text_codec {
public:
    // True when every character of `text` is below 256.
    virtual bool is_narrow_text(const WCHAR* text) = 0;
    // `text` in the ANSI code page into `out` (`out_size` bytes, terminated);
    // a size of 0 does nothing.
    virtual void to_narrow(const WCHAR* text, char* out, std::uint32_t out_size) = 0;

protected:
    ~VXLX_text_codec() = default;
};

// Stores `text` (null: empty) into `output` (null: only measure) of
// `output_size` bytes and returns the bytes the whole text needs:
// - narrow: length + 1. A short output gets the first output_size - 1
//   characters and a terminator.
// - otherwise: 2 * length + 4. An output of more than 2 bytes gets FF FE, then
//   as many UTF-16LE characters as fit, the rest zero-filled (no terminator
//   when the text fills it).
std::uint32_t store_text(VXLX_text_codec& host, const WCHAR* text, void* output,
                         std::uint32_t output_size);
