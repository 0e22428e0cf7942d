// The pre-boot keyboard: which key map file the pre-boot side types with
// (named by the VXFS once boot protection exists, else by the machine's
// keyboard layout) and whether a password can be typed with it.

#include "manager/client_manager.h"

#include <string>
#include <string_view>

#include "manager/client_manager_activation.h"
#include "manager/key_map.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/keyboard_layout.h"
#include "win32/errors.h"
#include "win32/ini.h"

namespace {

constexpr WCHAR kBootCodeTail[] = u"\\Boot\\Bootcode.ini";
constexpr WCHAR kLocaleTail[] = u"\\Locale\\Locale.ini";
constexpr WCHAR kMapFolder[] = u"\\Locale\\";
constexpr DWORD kValueChars = 256;
constexpr DWORD kSectionChars = 80;

// `root` + `tail` into `out` (VXLX_PATH_CHARS); false when it would not fit.
bool join(std::u16string_view root, std::u16string_view tail, WCHAR* out) {
    if (root.size() + tail.size() >= VXLX_PATH_CHARS) return false;
    root.copy(out, root.size());
    tail.copy(out + root.size(), tail.size());
    out[root.size() + tail.size()] = 0;
    return true;
}

}  // namespace

DWORD VXLX_client_manager::find_keyboard_map(WCHAR* path, DWORD path_size, WCHAR* name,
                                             DWORD name_size) {
    VXLX_trace_scope scope("VXLX_client_manager::find_keyboard_map");
    if (name && name_size > 0) name[0] = 0;
    if (!path || path_size == 0) return 0;
    path[0] = 0;

    WCHAR root[VXLX_PATH_CHARS] = {};
    WCHAR locale[VXLX_PATH_CHARS] = {};
    WCHAR keyboard[kValueChars] = {};
    if (get_activation_state() != VXLX_ACTIVATION_NONE) {
        find_vxfs_root(root);
        WCHAR boot_code[VXLX_PATH_CHARS] = {};
        if (!join(root, kBootCodeTail, boot_code) || !join(root, kLocaleTail, locale)) return 0;
        GetPrivateProfileStringW(u"Locale", u"Keyboard", u"", keyboard, kValueChars, boot_code);
        if (keyboard[0] == 0) {
            GetPrivateProfileStringW(u"Settings", u"DefaultKeyboard", u"", keyboard, kValueChars,
                                     locale);
        }
    } else {
        host_.get_module_dir(root);
        root[VXLX_PATH_CHARS - 1] = 0;
        if (!join(root, kLocaleTail, locale)) return 0;
        DWORD layout = VXLX_active_keyboard_layout();
        read_language_map(locale, layout, "Keyboard", keyboard, kValueChars);
    }
    if (keyboard[0] == 0) return 0;

    WCHAR section[kSectionChars] = {};
    GetPrivateProfileStringW(u"Keyboards", keyboard, u"", section, kSectionChars, locale);
    if (section[0] == 0) return 0;
    WCHAR map_file[kValueChars] = {};
    const DWORD length =
        GetPrivateProfileStringW(section, u"MapFile", u"", map_file, kValueChars, locale);
    // A file name that filled its buffer may have been cut, and a cut name,
    // like a cut path, names another file.
    if (length + 1 >= kValueChars) return 0;
    const std::u16string full = std::u16string(root) + kMapFolder + map_file;
    if (full.size() >= path_size) return 0;
    full.copy(path, full.size());
    path[full.size()] = 0;
    if (name && name_size > 0) {
        GetPrivateProfileStringW(section, u"Name", u"", name, name_size, locale);
    }
    return 1;
}

DWORD VXLX_client_manager::check_password_keyboard(const WCHAR* password, WCHAR* name,
                                                   DWORD name_size) {
    VXLX_trace_scope scope("VXLX_client_manager::check_password_keyboard");
    if (!password) VXLX_throw(ERROR_INVALID_PARAMETER);
    // The key map lies in the VXFS, which only the system and administrators
    // read: without local access the service looks for us.
    if (!local_access_) {
        if (name && name_size > 0) name[0] = 0;
        return seams_.make_pipe_client()->check_password_keyboard(password);
    }
    VXLX_key_map map;
    WCHAR path[VXLX_PATH_CHARS] = {};
    if (!find_keyboard_map(path, VXLX_PATH_CHARS, name, name_size) || !map.load_key_map(path)) {
        map.load_key_map(nullptr);
    }
    return map.can_type_password(password);
}
