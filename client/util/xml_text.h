#pragma once
// Character rules the XML model shares between its string, reader and writer:
// white space and case-blind name comparison give the same answer in every
// process, whatever locale it runs under.

#include <cstddef>
#include <exception>

#include "win32/types.h"

namespace vxlx::xml {

inline constexpr DWORD error_no_memory = 0xE0000001;
inline constexpr DWORD error_missing = 0xE0800002;   // no root, a missing path
inline constexpr DWORD error_malformed = 0xE0800003; // text that does not parse

// Element nesting the model accepts below the root; it bounds every recursion
// over a tree (reading, writing, copying).
inline constexpr int max_depth = 256;

[[noreturn]] void throw_error(DWORD code);

// True when the exception is a memory failure (VXLX_error 0xE0000001 or
// std::bad_alloc); the plain classes turn those into false or null.
bool is_no_memory(std::exception_ptr error);

// The Unicode White_Space set.
bool is_space(WCHAR c);

std::size_t length_of(const WCHAR* text);  // null counts as empty

// The escape written in place of a markup character, or null for others.
const WCHAR* escape_of(WCHAR c);

// Ordinal comparison ignoring letter case; null counts as empty.
bool equals_ignore_case(const WCHAR* a, std::size_t a_length, const WCHAR* b,
                        std::size_t b_length);
bool equals_ignore_case(const WCHAR* a, const WCHAR* b);

}  // namespace vxlx::xml
