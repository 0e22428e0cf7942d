#pragma once
// The machine's user list: a UTF-16 multi-string of entries
// "TokenType=%08x|UserId=%08x|UserName=<name>", newest first, at most one per
// token type. Stored lists may be damaged (odd length, no final NUL, entries
// without the fields); they are read within their bounds and such entries
// are kept as they are.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "win32/types.h"

namespace datastore {

// The TokenType value of one entry ("%x" after "TokenType=", name compared
// ignoring case), or none when the entry has no readable one.
std::optional<DWORD> entry_token_type(std::u16string_view entry);

// The new list: the new entry, then every stored entry of another token
// type, each ended by a NUL, then a closing NUL. `stored` is the attribute's
// raw bytes (`size` of them); its last unit is taken as NUL.
std::u16string add_user_list_entry(const void* stored, std::size_t size, DWORD token_type,
                                   DWORD user_id, std::u16string_view name);

}  // namespace datastore
