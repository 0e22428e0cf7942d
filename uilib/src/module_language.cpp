// A module's language folder, language library and help topics.

#include "module_language.h"

#include "env/help_map.h"
#include "env/module_folder.h"
#include "ui/shell.h"
#include "ui/windows.h"
#include "util/directory.h"
#include "util/trace_scope.h"
#include "vxlx/language_locator.h"
#include "win32/errors.h"
#include "win32/module.h"

namespace {

constexpr const char16_t* default_help_page = u"vaultrix.chm::/index.html";

}  // namespace

bool vx_folder_exists(const WCHAR* path) { return directory_exists(path); }

bool vx_file_exists(const WCHAR* path) { return file_exists(path); }

// A path without a backslash leaves both members empty, and an empty folder_ is what the other
// methods test before they build any path. "C:\App\VxHost.dll" splits into "C:\App" and
// "VxHost.dll".
CVxModuleLanguage::CVxModuleLanguage(HMODULE module) {
    const std::u16string path = module_path(module);
    const std::size_t slash = path.rfind(u'\\');
    if (slash == std::u16string::npos) return;
    folder_ = path.substr(0, slash);
    file_name_ = path.substr(slash + 1);
}

std::u16string CVxModuleLanguage::GetLanguagesFolder() const {
    return folder_.empty() ? std::u16string() : folder_ + u"\\Languages";
}

std::u16string CVxModuleLanguage::GetLanguageFolder() const {
    if (folder_.empty()) return {};
    return VXLX_language_locator::in_languages_folder(GetLanguagesFolder()).folder();
}

HMODULE CVxModuleLanguage::LoadLanguageLibrary() const {
    VXLX_trace_scope trace("CVxModuleLanguage::LoadLanguageLibrary");
    // Without this test the folder would become a lone backslash, and the search would run in the
    // root of the current drive.
    if (folder_.empty()) return nullptr;
    const std::u16string folder = GetLanguageFolder() + u"\\";
    // A name without a dot is kept whole, because rfind then gives npos; "VxHost.dll" gives
    // "VxHost" and so "VxHost.LNG".
    const std::u16string base = file_name_.substr(0, file_name_.rfind(u'.'));
    std::u16string path = folder + base + u".LNG";
    // The choice rests on existence alone. Once a .LNG file is there, a failure to load it does
    // not lead on to the second name.
    if (!vx_file_exists(path.c_str())) path = folder + file_name_;
    if (!vx_file_exists(path.c_str())) return nullptr;
    const HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!library)
        trace.print("language library %S not loaded: error %u", path.c_str(), GetLastError());
    return library;
}

void CVxModuleLanguage::ShowHelp(const WCHAR* help_key) const {
    if (folder_.empty()) return;
    // Both folders are handed over because the help map may lie in either, and the page is opened
    // beside the map consulted.
    const std::u16string page = VXLX_help_page_path(GetLanguageFolder(), folder_, u"VXHELP.INI",
                                                    file_name_, default_help_page, help_key);
    HtmlHelpW(GetDesktopWindow(), page.c_str(), HH_DISPLAY_TOPIC, 0);
}
