#pragma once
// The texts the user operations store on a user object: a null text counts
// as empty, and a stored text keeps its NUL so a reader finds its end.

#include <string>

#include "vxlx/datastore_object.h"
#include "win32/types.h"

namespace vxlx::user_text {

inline bool is_empty(const WCHAR* text) { return text == nullptr || text[0] == 0; }

// Units before the NUL; 0 for a null text.
inline std::size_t length_of(const WCHAR* text) {
    return text == nullptr ? 0 : std::char_traits<char16_t>::length(text);
}

// Writes `text` and its NUL as attribute `id` of the open `object`.
inline void write_text_attribute(VXLX_datastore_object& object, DWORD id, const WCHAR* text) {
    object.write_attribute(id, text, DWORD((length_of(text) + 1) * sizeof(WCHAR)));
}

}  // namespace vxlx::user_text
