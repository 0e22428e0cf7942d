// The help lookup over the map file and HTML Help.

#include "console_help.h"

#include <string>

#include "console_app.h"
#include "env/module_folder.h"
#include "ui/shell.h"
#include "ui/windows.h"
#include "util/directory.h"
#include "win32/ini.h"

namespace {

// 256 characters and the terminator.
constexpr DWORD page_chars = 257;

std::u16string read_page(const std::u16string& map, const WCHAR* section, const WCHAR* key,
                         const std::u16string& fallback) {
    WCHAR page[page_chars] = {};
    GetPrivateProfileStringW(section, key, fallback.c_str(), page, page_chars, map.c_str());
    return page;
}

}  // namespace

void vxlx_help(HINSTANCE module, HWND, const WCHAR* topic) {
    const std::u16string module_dir = module_folder(module);
    const std::u16string section = module_file_name(module);
    if (module_dir.empty() || section.empty() || !topic) return;
    const CVxLxKrdApp* app = VXLX_console_app();
    std::u16string folder =
        app && !app->language_folder().empty() ? app->language_folder() : module_dir;

    // Without a map of its own the language folder gives way to the module
    // folder, for the page too. The page then lies in the map's folder
    // whether or not DriveEncryption.chm is there, so that is not asked.
    std::u16string map = folder + u"\\VXLXHELP.INI";
    if (!file_exists(map.c_str())) {
        folder = module_dir;
        map = folder + u"\\VXLXHELP.INI";
    }
    std::u16string page = read_page(map, u"Defaults", u"DefaultPage", VXLX_DEFAULT_HELP_PAGE);
    page = read_page(map, section.c_str(), u"DefaultPage", page);
    page = read_page(map, section.c_str(), topic, page);
    const std::u16string url = folder + u"\\" + page;
    HtmlHelpW(GetDesktopWindow(), url.c_str(), HH_DISPLAY_TOPIC, 0);
}
