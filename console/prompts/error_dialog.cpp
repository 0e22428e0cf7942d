// The console's error dialog and the detail lines of VXERRORS.INI.

#include "error_dialog.h"

#include <vector>

#include "client_host.h"
#include "env/module_folder.h"
#include "mfc/data_exchange.h"
#include "win32/format.h"
#include "win32/ini.h"
#include "win32/text.h"

namespace {

constexpr int IDC_CODE = 4045;
constexpr int IDC_DESCRIPTION = 3260;
constexpr int IDC_DETAILS = 3263;

constexpr DWORD description_chars = 1024;
constexpr DWORD key_list_chars = 8192;

bool names_a_line(std::u16string_view key) {
    std::u16string lower(key);
    for (char16_t& c : lower) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return lower.find(u"line") != std::u16string::npos;
}

// The key names of a section, in file order.
std::vector<std::u16string> key_names(const std::u16string& file, const std::u16string& section) {
    std::vector<WCHAR> list(key_list_chars, 0);
    const DWORD length = GetPrivateProfileStringW(section.c_str(), nullptr, u"", list.data(),
                                                  key_list_chars, file.c_str());
    std::vector<std::u16string> names;
    for (DWORD at = 0; at < length;) {
        const std::u16string name(list.data() + at);
        if (name.empty()) break;
        names.push_back(name);
        at += static_cast<DWORD>(name.size()) + 1;
    }
    return names;
}

}  // namespace

std::u16string error_details(const std::u16string& folder, DWORD code) {
    const std::u16string file = folder + u"\\VXERRORS.INI";
    const std::u16string section = win32::format_wide(u"%08x", code);
    std::u16string details;
    std::size_t room = VXLX_ERROR_DETAILS_CHARS;
    std::vector<WCHAR> value(VXLX_ERROR_DETAILS_CHARS, 0);
    for (const std::u16string& key : key_names(file, section)) {
        if (!names_a_line(key)) continue;
        const DWORD length =
            GetPrivateProfileStringW(section.c_str(), key.c_str(), u"", value.data(),
                                     VXLX_ERROR_DETAILS_CHARS, file.c_str());
        // The separator takes room as the line does, so no number of lines
        // runs past the details' size.
        const std::size_t separator = details.empty() ? 0 : 2;
        if (length + separator + 2 >= room) continue;
        if (separator) details += u"\r\n";
        details.append(value.data(), length);
        room -= length + separator;
    }
    return details;
}

CErrorDialog::CErrorDialog(CVxLxKrdClientHost* host, CWnd* parent)
    : CVxLxKrdDialog(3910, u"IDD_ERROR", parent), host_(host) {}

void CErrorDialog::show(DWORD code, const WCHAR* description, const WCHAR* details) {
    code_text_ = win32::format_wide(u"0x%08x", code);
    if (description) {
        description_ = description;
    } else {
        WCHAR text[description_chars] = {};
        if (host_) host_->get_error_description(code, text, description_chars);
        description_.assign(text, win32::text_length(text, description_chars));
    }
    if (details)
        details_ = details;
    else
        details_ = error_details(host_ ? host_->module_dir()
                                       : module_folder(VXLX_console_module_instance()),
                                 code);
    DoModal();
}

void CErrorDialog::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_CODE, code_text_);
    DDX_Text(exchange, IDC_DESCRIPTION, description_);
    DDX_Text(exchange, IDC_DETAILS, details_);
}

BOOL CErrorDialog::OnInitDialog() {
    CVxLxKrdDialog::OnInitDialog();
    CenterWindow();
    return TRUE;
}
