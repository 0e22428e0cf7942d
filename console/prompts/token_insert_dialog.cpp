// The token insert dialog.

#include "token_insert_dialog.h"

#include <atomic>

#include "console_strings.h"
#include "mfc/data_exchange.h"
#include "win32/format.h"

namespace {

constexpr int IDC_TEXT = 4043;

constexpr UINT IDS_INSERT_TOKEN = 4050;
constexpr UINT IDS_INSERT_TOKEN_INTO_READER = 4051;

constexpr UINT_PTR poll_timer = 1;
constexpr UINT poll_period_ms = 100;

}  // namespace

BEGIN_MESSAGE_MAP(CTokenInsertDialog, CVxLxKrdDialog)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CTokenInsertDialog::CTokenInsertDialog(CWnd* parent)
    : CVxLxKrdDialog(3908, u"IDD_TOKEN_INSERT_DLG", parent) {}

INT_PTR CTokenInsertDialog::run(const WCHAR* token_name, const WCHAR* reader_name,
                                INT* result_word) {
    const WCHAR* token = token_name ? token_name : u"";
    text_ = reader_name
                ? win32::format_wide(VXLX_console_string(IDS_INSERT_TOKEN_INTO_READER).c_str(),
                                     token, reader_name)
                : win32::format_wide(VXLX_console_string(IDS_INSERT_TOKEN).c_str(), token);
    result_word_ = result_word;
    return DoModal();
}

void CTokenInsertDialog::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_TEXT, text_);
}

BOOL CTokenInsertDialog::OnInitDialog() {
    CVxLxKrdDialog::OnInitDialog();
    if (result_word_) SetTimer(poll_timer, poll_period_ms);
    return TRUE;
}

void CTokenInsertDialog::OnTimer(UINT_PTR id) {
    if (id != poll_timer || !result_word_) return;
    // The caller's other thread writes the word while this one reads it.
    const INT value = std::atomic_ref<INT>(*result_word_).load();
    if (value == 0) return;
    KillTimer(poll_timer);
    EndDialog(value);
}
