#pragma once

#include <string>
#include <string_view>

#include "com/guid.h"

// One class's registrar script: the ProgID `<progid>.1` and the
// version-independent `progid` (with CurVer), both with `class_name` and the
// CLSID, and the class key under CLSID (removed whole on unregistration;
// CLSID itself never) with both ProgIDs, Programmable, the server's own
// lines `server_items` (indented into the class key) and TypeLib `libid`.
std::u16string VXLX_class_script(REFCLSID clsid, std::u16string_view progid,
                                std::u16string_view class_name, std::u16string_view server_items,
                                REFGUID libid);
