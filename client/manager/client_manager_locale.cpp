// The pre-boot side's default language and keyboard: looked up in the
// LanguageIdMap of each Locale.ini (the VXFS copy the pre-boot side reads,
// then the installation's) and written to its Settings section.

#include "manager/client_manager.h"

#include <cstdio>

#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/errors.h"
#include "win32/ini.h"
#include "win32/language.h"

namespace {

constexpr WCHAR kLocaleTail[] = u"\\Locale\\Locale.ini";
constexpr WCHAR kMapSection[] = u"LanguageIdMap";
constexpr WCHAR kSettingsSection[] = u"Settings";
constexpr DWORD kValueChars = 256;

// "%04x.<suffix>" of `id`.
void map_key(DWORD id, const char* suffix, WCHAR* out, std::size_t size) {
    char narrow[32] = {};
    std::snprintf(narrow, sizeof narrow, "%04x.%s", static_cast<unsigned>(id), suffix);
    std::size_t i = 0;
    for (; i + 1 < size && narrow[i] != 0; ++i) out[i] = static_cast<WCHAR>(narrow[i]);
    out[i] = 0;
}

}  // namespace

bool VXLX_client_manager::read_language_map(const WCHAR* file, DWORD& id, const char* suffix,
                                            WCHAR* value, DWORD size) noexcept {
    WCHAR key[32] = {};
    map_key(id, suffix, key, 32);
    GetPrivateProfileStringW(kMapSection, key, u"", value, size, file);
    if (value[0] == 0) {
        id &= 0xFF;
        map_key(id, suffix, key, 32);
        GetPrivateProfileStringW(kMapSection, key, u"", value, size, file);
    }
    return value[0] != 0;
}

// One id's entry: a file without a key for the full id is asked again with
// its primary byte alone, and the id stays cut for the files after it.
void VXLX_client_manager::apply_locale_entry(const WCHAR* file, WORD& id, const char* suffix,
                                             const WCHAR* setting) noexcept {
    WCHAR value[kValueChars] = {};
    DWORD tried = id;
    const bool found = read_language_map(file, tried, suffix, value, kValueChars);
    id = static_cast<WORD>(tried);
    if (!found) return;
    if (!WritePrivateProfileStringW(kSettingsSection, setting, value, file)) {
        trace_error(GetLastError());
    }
}

void VXLX_client_manager::set_default_locale() {
    VXLX_trace_scope scope("VXLX_client_manager::set_default_locale");
    host_.trace_w(0, u"Keyboard ID (to be used as language) given as %.4X by registry.\n",
                  static_cast<unsigned>(keyboard_layout_id));
    WORD language = GetUserDefaultLangID();
    WORD keyboard = keyboard_layout_id;

    WCHAR vxfs_file[VXLX_PATH_CHARS] = {};
    try {
        disk_manager().open(false);
        vxfs_path(kLocaleTail, vxfs_file);
    } catch (const VXLX_error& error) {
        // The installation's copy is still worth setting.
        trace_error(error.code());
        vxfs_file[0] = 0;
    }
    WCHAR module_file[VXLX_PATH_CHARS] = {};
    host_.get_module_dir(module_file);
    module_file[VXLX_PATH_CHARS - 1] = 0;
    if (!append_path(module_file, kLocaleTail)) module_file[0] = 0;

    for (const WCHAR* file : {static_cast<const WCHAR*>(vxfs_file),
                              static_cast<const WCHAR*>(module_file)}) {
        if (file[0] == 0) continue;
        apply_locale_entry(file, language, "Language", u"DefaultLanguage");
        apply_locale_entry(file, keyboard, "Keyboard", u"DefaultKeyboard");
    }
}
