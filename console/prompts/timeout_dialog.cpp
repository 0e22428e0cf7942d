// The logon time-out dialog.

#include "timeout_dialog.h"

#include "console_strings.h"
#include "vxui/prompt_forms.h"

namespace {

constexpr int IDC_COUNTDOWN = 4044;

// Units, then "Wait for %d %s and %d %s" and "Wait for %d %s".
constexpr prompt_forms::CountdownStrings countdown_strings{4053, 4054, 4055, 4056, 4057, 4058};

constexpr UINT_PTR countdown_timer = 1;
constexpr UINT countdown_period_ms = 1000;

}  // namespace

BEGIN_MESSAGE_MAP(CTimeoutDialog, CVxLxKrdDialog)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CTimeoutDialog::CTimeoutDialog(CWnd* parent) : CVxLxKrdDialog(3909, u"IDD_TIMEOUT_DLG", parent) {}

bool CTimeoutDialog::run(DWORD minutes) {
    remaining_ = std::int64_t{minutes} * 60;
    return DoModal() == IDOK;
}

std::u16string CTimeoutDialog::countdown_text(std::int64_t remaining) {
    return prompt_forms::countdown_text(remaining, countdown_strings, VXLX_console_string);
}

void CTimeoutDialog::show_countdown() {
    if (CWnd* text = GetDlgItem(IDC_COUNTDOWN)) text->SetWindowText(countdown_text(remaining_).c_str());
}

BOOL CTimeoutDialog::OnInitDialog() {
    CVxLxKrdDialog::OnInitDialog();
    show_countdown();
    SetTimer(countdown_timer, countdown_period_ms);
    CenterWindow();
    return TRUE;
}

void CTimeoutDialog::OnTimer(UINT_PTR id) {
    if (id != countdown_timer) return;
    --remaining_;
    if (remaining_ > 0) {
        show_countdown();
        return;
    }
    KillTimer(countdown_timer);
    EndDialog(IDOK);
}
