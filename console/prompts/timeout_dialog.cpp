// The logon time-out dialog.

#include "timeout_dialog.h"

#include "console_strings.h"
#include "win32/format.h"

namespace {

constexpr int IDC_COUNTDOWN = 4044;

constexpr UINT IDS_SECOND = 4053;
constexpr UINT IDS_SECONDS = 4054;
constexpr UINT IDS_MINUTE = 4055;
constexpr UINT IDS_MINUTES = 4056;
constexpr UINT IDS_WAIT_MINUTES_SECONDS = 4057;
constexpr UINT IDS_WAIT_SECONDS = 4058;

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
    const int seconds = static_cast<int>(remaining % 60);
    const std::int64_t minutes = remaining / 60;
    const std::u16string seconds_unit = VXLX_console_string(seconds == 1 ? IDS_SECOND : IDS_SECONDS);
    if (minutes <= 0)
        return win32::format_wide(VXLX_console_string(IDS_WAIT_SECONDS).c_str(), seconds,
                                  seconds_unit.c_str());
    // Minutes stay within 32 bits: at most 0xFFFFFFFF minutes were asked for.
    return win32::format_wide(VXLX_console_string(IDS_WAIT_MINUTES_SECONDS).c_str(),
                              static_cast<unsigned>(minutes),
                              VXLX_console_string(minutes == 1 ? IDS_MINUTE : IDS_MINUTES).c_str(),
                              seconds, seconds_unit.c_str());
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
