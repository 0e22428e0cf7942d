// Error texts: the installation's VXERRORS.XML, else (only when that file
// does not load) VXERRORS.INI, else the system's message text.

#include "vxlx/environment.h"

#include <vector>

#include "vxlx/xml_document.h"
#include "vxlx/xml_element.h"
#include "win32/errors.h"
#include "win32/ini.h"
#include "win32/text.h"

namespace {

// The code as "%08x": the XML attribute value and the INI section name.
std::u16string code_text(DWORD code) {
    static constexpr char16_t digits[] = u"0123456789abcdef";
    std::u16string text(8, u'0');
    for (int i = 7; i >= 0; --i, code >>= 4) text[i] = digits[code & 0xF];
    return text;
}

enum class XmlLookup { not_loaded, no_entry, found };

// An entry found ends the lookup even without a Description.
XmlLookup lookup_xml(const std::u16string& path, const std::u16string& code, WCHAR* out,
                     DWORD out_size) {
    VXLX_xml_document document;
    if (!document.load_file_name(path.c_str())) return XmlLookup::not_loaded;
    VXLX_xml_element* root = document.root();
    VXLX_xml_element* errors = root ? root->find_path(u"VaultrixErrors") : nullptr;
    VXLX_xml_element* entry = errors ? errors->find_child_by_attribute(u"code", code.c_str())
                                     : nullptr;
    if (!entry) return XmlLookup::no_entry;
    if (VXLX_xml_element* description = entry->child(0, u"Description"))
        win32::copy_text(out, out_size, description->text());
    return XmlLookup::found;
}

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
        const std::u16string code_name = code_text(code);
        const XmlLookup xml =
            lookup_xml(module_dir_ + u"\\VXERRORS.XML", code_name, out, out_size);
        if (xml == XmlLookup::found) return;
        if (xml == XmlLookup::not_loaded) {
            GetPrivateProfileStringW(code_name.c_str(), u"Description", u"", out, out_size,
                                     (module_dir_ + u"\\VXERRORS.INI").c_str());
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
