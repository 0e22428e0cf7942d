// The help lookup over the map file and HTML Help.

#include "console_help.h"

#include <string>

#include "console_app.h"
#include "env/help_map.h"
#include "env/module_folder.h"
#include "ui/shell.h"
#include "ui/windows.h"

void vxlx_help(HINSTANCE module, HWND, const WCHAR* topic) {
    const std::u16string module_dir = module_folder(module);
    const std::u16string section = module_file_name(module);
    if (module_dir.empty() || section.empty() || !topic) return;
    // Without a map of its own the language folder gives way to the module
    // folder, for the page too. The page then lies in the map's folder
    // whether or not DriveEncryption.chm is there, so that is not asked.
    const CVxLxKrdApp* app = VXLX_console_app();
    const std::u16string language_folder =
        app && !app->language_folder().empty() ? app->language_folder() : module_dir;
    const std::u16string page = VXLX_help_page_path(language_folder, module_dir, u"VXLXHELP.INI",
                                                    section, VXLX_DEFAULT_HELP_PAGE, topic);
    HtmlHelpW(GetDesktopWindow(), page.c_str(), HH_DISPLAY_TOPIC, 0);
}
