#pragma once
// Text helpers of the platform layer: UTF-8 at the Linux boundary, the "ANSI"
// code page (ISO-8859-1 here), bounded length and copy of C strings, and the
// ordinal case-insensitive comparison the platform uses for names.
// Every function is thread-safe and never reads or writes past the bounds given.

#include <cstddef>
#include <string>
#include <string_view>

#include "win32/types.h"

namespace win32 {

// UTF-8 -> UTF-16. Each maximal ill-formed subsequence (bad lead or
// continuation byte, overlong form, encoded surrogate, value above U+10FFFF,
// sequence cut short) becomes one U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);

// UTF-16 -> UTF-8. Surrogate pairs become one 4-byte sequence; a lone
// surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view utf16);

// UTF-16 -> "ANSI" (ISO-8859-1): code units up to 0xFF map to the same byte,
// every other code unit (each half of a surrogate pair included) becomes '?'.
// When `lossy` is given it is set to whether any unit was replaced.
std::string utf16_to_ansi(std::u16string_view utf16, bool* lossy = nullptr);

// "ANSI" -> UTF-16: each byte widens to the code unit of the same value.
std::u16string ansi_to_utf16(std::string_view ansi);

// Length of a terminated string, reading at most `max` units; a null
// pointer has length 0. Returns `max` when no terminator is found before it.
std::size_t text_length(const WCHAR* text, std::size_t max);
std::size_t text_length(const char* text, std::size_t max);

// Copies the terminated `source` (null = empty) into `dest`, which holds
// `capacity` units including the terminator. Whenever capacity > 0 and
// dest is not null, dest ends up terminated. A wide copy never ends with the
// first half of a surrogate pair whose second half did not fit.
// Returns true when the whole text fit, false when it was cut (or nothing
// could be written).
bool copy_text(WCHAR* dest, std::size_t capacity, const WCHAR* source);
bool copy_text(char* dest, std::size_t capacity, const char* source);

// Same, from a view (which need not be terminated).
bool copy_text(WCHAR* dest, std::size_t capacity, std::u16string_view source);
bool copy_text(char* dest, std::size_t capacity, std::string_view source);

// Upper case of one code unit under a fixed C.UTF-8 locale, independent of
// the process locale; surrogates and units without a single-unit upper case
// are returned unchanged.
WCHAR to_upper(WCHAR unit);

// Ordinal comparison of the upper-cased code units: < 0, 0 or > 0.
int compare_ordinal_ignore_case(std::u16string_view a, std::u16string_view b);
bool equals_ignore_case(std::u16string_view a, std::u16string_view b);

// Hash consistent with equals_ignore_case (equal texts hash equal); stable
// within a process, not a persistent format.
std::size_t hash_ignore_case(std::u16string_view text);

}  // namespace win32
