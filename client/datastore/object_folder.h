#pragma once
// Object and class folder names: eight lower-case hex digits. A folder is an
// object only when its name is exactly eight hex digits that are not all zero.

#include <string>

#include "win32/find.h"
#include "win32/types.h"

namespace datastore {

// "%08x"
std::u16string hex8(DWORD value);

// The object id a find entry names, or 0 when it is not an object folder.
DWORD object_id_of(const WIN32_FIND_DATAW& entry);

}  // namespace datastore
