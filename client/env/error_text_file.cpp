// One code's text from an error-text file.

#include "vxlx/error_text_file.h"

#include "vxlx/xml_document.h"
#include "vxlx/xml_element.h"
#include "win32/text.h"

// Finds an error code's entry in an XML file by its eight lowercase hex digits, so 0x2A is sought
// as "0000002a", and copies one field of it out. The result tells an unreadable file from a
// missing entry.
std::u16string VXLX_error_code_text(DWORD code) {
    static constexpr char16_t digits[] = u"0123456789abcdef";
    std::u16string text(8, u'0');
    for (int i = 7; i >= 0; --i, code >>= 4) text[i] = digits[code & 0xF];
    return text;
}

VXLX_error_text_lookup VXLX_read_error_text(const std::u16string& path, DWORD code,
                                            const WCHAR* field, WCHAR* out, DWORD out_size) {
    VXLX_xml_document document;
    if (!document.load_file_name(path.c_str())) return VXLX_error_text_lookup::not_read;
    VXLX_xml_element* root = document.root();
    VXLX_xml_element* errors = root ? root->find_path(u"VaultrixErrors") : nullptr;
    VXLX_xml_element* entry =
        errors ? errors->find_child_by_attribute(u"code", VXLX_error_code_text(code).c_str())
               : nullptr;
    // A missing root or VaultrixErrors element ends here too.
    if (!entry) return VXLX_error_text_lookup::no_entry;
    // An entry without this field still counts as found, and out is left alone.
    if (VXLX_xml_element* text = entry->child(0, field))
        win32::copy_text(out, out_size, text->text());
    return VXLX_error_text_lookup::found;
}
