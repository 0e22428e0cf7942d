// The token insert dialog.

#include "token_insert_dialog.h"

#include <atomic>

#include "library_app.h"
#include "mfc/data_exchange.h"
#include "win32/format.h"

namespace {

constexpr UINT IDD_TOKEN_INSERT = 908;
constexpr int IDC_TOKEN_PROMPT = 8037;

constexpr UINT IDS_INSERT_TOKEN = 8122;
constexpr UINT IDS_INSERT_TOKEN_INTO_READER = 8123;

constexpr UINT_PTR poll_timer = 1;
constexpr UINT poll_period_ms = 100;

}  // namespace

BEGIN_MESSAGE_MAP(CTokenInsertDlg, CVxDialog)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CTokenInsertDlg::CTokenInsertDlg(CWnd* parent) : CVxDialog(IDD_TOKEN_INSERT, parent) {}

INT_PTR CTokenInsertDlg::Run(std::u16string_view token_name, const WCHAR* reader_name,
                             INT* polled) {
    const std::u16string token(token_name);
    prompt_ = reader_name
                  ? win32::format_wide(vxui::load_string(IDS_INSERT_TOKEN_INTO_READER).c_str(),
                                       token.c_str(), reader_name)
                  : win32::format_wide(vxui::load_string(IDS_INSERT_TOKEN).c_str(), token.c_str());
    polled_ = polled;
    return DoModal();
}

void CTokenInsertDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_TOKEN_PROMPT, prompt_);
}

BOOL CTokenInsertDlg::OnInitDialog() {
    CVxDialog::OnInitDialog();
    if (polled_) SetTimer(poll_timer, poll_period_ms);
    CenterWindow();
    return TRUE;
}

void CTokenInsertDlg::OnOK() { EndDialog(IDOK); }

void CTokenInsertDlg::OnTimer(UINT_PTR id) {
    if (id != poll_timer || !polled_) return;
    // The caller's thread sets the value while this one looks.
    const INT value = std::atomic_ref<INT>(*polled_).load();
    if (value == 0) return;
    KillTimer(poll_timer);
    EndDialog(value);
}
