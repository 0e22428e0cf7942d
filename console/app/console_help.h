#pragma once
// The console's help: every dialog and page opens its help topic through
// vxlx_help with its IDD_ name. A map file VXLXHELP.INI (the language
// folder's, else the module folder's) names the page of each topic in the
// section of the module's file name; the page opens in HTML Help.

#include "win32/types.h"

// The page the map gives when it names none.
inline constexpr char16_t VXLX_DEFAULT_HELP_PAGE[] = u"DriveEncryption.chm::/index.html";

// Opens `topic`'s page: [Defaults] DefaultPage, then the module section's
// DefaultPage, then its key `topic`, each at most 256 characters and each
// defaulting to the one before; the page is taken in the map's folder. Nothing
// happens when the module's path has no folder. `window` is not used: the
// help window belongs to the desktop. Never throws; the help's own result
// is ignored.
void vxlx_help(HINSTANCE module, HWND window, const WCHAR* topic);
