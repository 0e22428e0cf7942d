// Error texts: the installation's VXERRORS.XML, else (only when that file
// does not load) VXERRORS.INI, else the system's message text.

#include "vxlx/environment.h"

#include <vector>

#include "vxlx/error_text_file.h"
#include "win32/errors.h"
#include "win32/ini.h"
#include "win32/text.h"

namespace {

void lookup_system(DWORD code, WCHAR* out, DWORD out_size) {
    const DWORD user_default_language = 0x0400;
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       user_default_language, out, out_size, nullptr) == 0)
        out[0] = u'\0';
}

}  // namespace

void VXLX_environment::lookup_error_text(DWORD code, WCHAR* out, DWORD out_size) noexcept {
    if (!out || out_size == 0) return;
    out[0] = u'\0';
    if (out_size < 2) return;
    try {
        // An entry found ends the lookup even without a Description.
        const VXLX_error_text_lookup xml = VXLX_read_error_text(
            module_dir_ + u"\\VXERRORS.XML", code, u"Description", out, out_size);
        if (xml == VXLX_error_text_lookup::found) return;
        if (xml == VXLX_error_text_lookup::not_read) {
            GetPrivateProfileStringW(VXLX_error_code_text(code).c_str(), u"Description", u"",
                                     out, out_size, (module_dir_ + u"\\VXERRORS.INI").c_str());
        }
        if (out[0] == u'\0') lookup_system(code, out, out_size);
    } catch (...) {
        out[0] = u'\0';  // no memory: an empty text rather than a failure
    }
}

void VXLX_environment::get_error_description(DWORD code, WCHAR* out, DWORD out_size) {
    lookup_error_text(code, out, out_size);
}

void VXLX_environment::get_error_description_a(DWORD code, char* out, DWORD out_bytes) {
    std::vector<WCHAR> text(VXLX_ENV_ERROR_TEXT_CHARS, u'\0');
    get_error_description(code, text.data(), VXLX_ENV_ERROR_TEXT_CHARS);
    to_narrow(text.data(), out, out_bytes);
}
