#pragma once
// The help topic maps of the system's user-interface modules (the user
// interface library's VXHELP.INI, the console's VXLXHELP.INI): which page a
// topic of a module opens. The caller opens it (HtmlHelpW).

#include <string>

#include "win32/types.h"

// "<folder>\<page>": the map `map_name` of the language folder, else of the
// module folder (which then is the folder); the page of [Defaults]
// DefaultPage (else `default_page`), overridden by the module section's
// DefaultPage, then by its key `topic` (a null or empty topic is no key);
// each value cut to 256 characters.
std::u16string VXLX_help_page_path(const std::u16string& language_folder,
                                   const std::u16string& module_folder, const WCHAR* map_name,
                                   const std::u16string& section, const WCHAR* default_page,
                                   const WCHAR* topic);
