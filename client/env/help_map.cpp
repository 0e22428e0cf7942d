// The page a help topic opens, from a module's help map.

#include "env/help_map.h"

#include "util/directory.h"
#include "win32/ini.h"

namespace {

// The longest help value kept, in characters.
constexpr DWORD help_value_chars = 256;

// A missing file, section or key gives the fallback, which lets the caller chain its lookups.
std::u16string help_value(const WCHAR* section, const WCHAR* key, const std::u16string& fallback,
                          const std::u16string& map) {
    WCHAR value[help_value_chars + 1] = {};
    const DWORD length = GetPrivateProfileStringW(section, key, fallback.c_str(), value,
                                                  help_value_chars + 1, map.c_str());
    return std::u16string(value, length);
}

}  // namespace

std::u16string VXLX_help_page_path(const std::u16string& language_folder,
                                   const std::u16string& module_folder, const WCHAR* map_name,
                                   const std::u16string& section, const WCHAR* default_page,
                                   const WCHAR* topic) {
    std::u16string folder = language_folder;
    // The pages follow the map: without one here, the page path is in the module folder too.
    if (!file_exists((folder + u"\\" + map_name).c_str())) folder = module_folder;
    const std::u16string map = folder + u"\\" + map_name;
    // Each lookup has the previous page as its fallback, so the most specific key present wins.
    std::u16string page = help_value(u"Defaults", u"DefaultPage", default_page, map);
    page = help_value(section.c_str(), u"DefaultPage", page, map);
    // A null key would make the call return the section's key names instead of a value.
    if (topic && *topic) page = help_value(section.c_str(), topic, page, map);
    return folder + u"\\" + page;
}
