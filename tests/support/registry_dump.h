#pragma once
// A registry subtree as sorted text lines, so a test compares what a
// registration wrote with one expected listing:
//   Key\Sub = "default text"
//   Key\Sub [Name] = "text"   |   Key\Sub [Name] = dword 0x00000001
//   Key\Empty                 (a key with no values)
// Paths are relative to `path`; an absent key gives an empty text.

#include <string>
#include <string_view>

#include "win32/registry.h"

std::string registry_dump(HKEY root, std::u16string_view path, REGSAM view = 0);
