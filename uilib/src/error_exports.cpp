// The error exports: a code's description and notes from the error-text
// files of the error module (VXERRORS.XML of its language folder, then of
// its own folder, then VXERRORS.INI, the system's text and the built-in
// one), and the error dialog. Every text is cut to the caller's size with
// its terminator inside it.

#include <memory>

#include "error_dialog.h"
#include "library_app.h"
#include "library_state.h"
#include "module_language.h"
#include "util/trace_scope.h"
#include "vxlx/error_text_file.h"
#include "vxui/vxui.h"
#include "win32/errors.h"
#include "win32/ini.h"
#include "win32/text.h"

namespace {

constexpr UINT IDS_UNKNOWN_ERROR = 8150;
constexpr DWORD user_default_language = 0x0400;  // LANG_USER_DEFAULT

// The system's text for the code, cut to fit; empty when it has none.
void system_text(DWORD code, WCHAR* buffer, DWORD size) {
    WCHAR* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, code, user_default_language, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    const std::unique_ptr<WCHAR, void* (*)(void*)> owned(text, &LocalFree);
    win32::copy_text(buffer, size, length ? std::u16string_view(text, length) : u"");
}

void describe(DWORD code, WCHAR* buffer, DWORD size) {
    const std::u16string unknown = vxui::load_string(IDS_UNKNOWN_ERROR);
    const CVxModuleLanguage module(vxui::g_error_module.load());
    const std::u16string& folder = module.GetModuleFolder();
    if (!folder.empty()) {
        VXLX_error_text_lookup xml = VXLX_read_error_text(
            module.GetLanguageFolder() + u"\\VXERRORS.XML", code, u"Description", buffer, size);
        if (xml == VXLX_error_text_lookup::not_read)
            xml = VXLX_read_error_text(folder + u"\\VXERRORS.XML", code, u"Description", buffer,
                                       size);
        // An entry without a Description is an empty description.
        if (xml == VXLX_error_text_lookup::found) return;
        if (xml == VXLX_error_text_lookup::not_read)
            GetPrivateProfileStringW(VXLX_error_code_text(code).c_str(), u"Description",
                                     unknown.c_str(), buffer, size,
                                     (folder + u"\\VXERRORS.INI").c_str());
    } else {
        win32::copy_text(buffer, size, unknown);
    }
    if (buffer[0] == u'\0') system_text(code, buffer, size);
    if (buffer[0] == u'\0') win32::copy_text(buffer, size, unknown);
}

void notes(DWORD code, WCHAR* buffer, DWORD size) {
    const CVxModuleLanguage module(vxui::g_error_module.load());
    if (module.GetModuleFolder().empty()) return;
    VXLX_read_error_text(module.GetModuleFolder() + u"\\VXERRORS.XML", code, u"Notes", buffer,
                         size);
}

// Runs a lookup behind the export's boundary: a failure (no memory) leaves
// the empty text, traced.
template <class Lookup>
void look_up(const char* name, Lookup lookup, DWORD code, WCHAR* buffer, DWORD size) {
    if (buffer == nullptr || size < 2) return;
    buffer[0] = u'\0';
    try {
        vxui::start_library();
        lookup(code, buffer, size);
    } catch (...) {
        VXLX_trace_scope(name).print("Error [%08x]: the text could not be looked up", code);
        buffer[0] = u'\0';
    }
}

}  // namespace

extern "C" {

void VXUI_get_error_description(DWORD code, WCHAR* buffer, DWORD size) {
    look_up("VXUI_get_error_description", describe, code, buffer, size);
}

void VXUI_get_error_notes(DWORD code, WCHAR* buffer, DWORD size) {
    look_up("VXUI_get_error_notes", notes, code, buffer, size);
}

void VXUI_display_error(DWORD code, const WCHAR* text, DWORD, HWND parent) {
    if (!vxui::start_library()) return;
    CErrorDlg dialog(vxui::parent_object(parent));
    dialog.Run(code, text);
}

}  // extern "C"
