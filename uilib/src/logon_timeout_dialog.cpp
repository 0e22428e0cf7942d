// The logon time-out dialog.

#include "logon_timeout_dialog.h"

#include <algorithm>
#include <cstdint>

#include "library_app.h"
#include "library_state.h"
#include "win32/format.h"

namespace {

constexpr UINT IDD_LOGON_TIMEOUT = 909;
constexpr int IDC_COUNTDOWN = 8038;

constexpr UINT IDS_SECOND = 8125;
constexpr UINT IDS_SECONDS = 8126;
constexpr UINT IDS_MINUTE = 8127;
constexpr UINT IDS_MINUTES = 8128;
constexpr UINT IDS_WAIT_MINUTES_SECONDS = 8129;
constexpr UINT IDS_WAIT_SECONDS = 8130;

constexpr UINT_PTR countdown_timer = 1;
constexpr UINT countdown_period_ms = 1000;
// Winlogon waits this much longer than the countdown before it gives up.
constexpr std::uint64_t winlogon_grace_seconds = 120;

DWORD clamp_to_u32(std::uint64_t value) {
    return static_cast<DWORD>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
}

}  // namespace

BEGIN_MESSAGE_MAP(CLogonTimeoutDlg, CVxDialog)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CLogonTimeoutDlg::CLogonTimeoutDlg(CWnd* parent) : CVxDialog(IDD_LOGON_TIMEOUT, parent) {}

int CLogonTimeoutDlg::Run(DWORD minutes) {
    const std::uint64_t seconds = std::uint64_t{minutes} * 60;
    if (const WLX_DISPATCH_VERSION_1_0* dispatch = vxui::winlogon_dispatch())
        dispatch->WlxSetTimeout(vxui::g_wlx_handle.load(),
                                clamp_to_u32(seconds + winlogon_grace_seconds));
    remaining_ = clamp_to_u32(seconds);
    return DoModal() == IDOK ? 1 : 0;
}

std::u16string CLogonTimeoutDlg::countdown_text(DWORD remaining) {
    const DWORD minutes = remaining / 60;
    const DWORD seconds = remaining % 60;
    const std::u16string seconds_word = vxui::load_string(seconds == 1 ? IDS_SECOND : IDS_SECONDS);
    if (minutes == 0)
        return win32::format_wide(vxui::load_string(IDS_WAIT_SECONDS).c_str(), seconds,
                                  seconds_word.c_str());
    const std::u16string minutes_word = vxui::load_string(minutes == 1 ? IDS_MINUTE : IDS_MINUTES);
    return win32::format_wide(vxui::load_string(IDS_WAIT_MINUTES_SECONDS).c_str(), minutes,
                              minutes_word.c_str(), seconds, seconds_word.c_str());
}

void CLogonTimeoutDlg::show_countdown() {
    if (CWnd* text = GetDlgItem(IDC_COUNTDOWN))
        text->SetWindowText(countdown_text(remaining_).c_str());
}

BOOL CLogonTimeoutDlg::OnInitDialog() {
    CVxDialog::OnInitDialog();
    show_countdown();
    SetTimer(countdown_timer, countdown_period_ms);
    CenterWindow();
    return TRUE;
}

void CLogonTimeoutDlg::OnTimer(UINT_PTR id) {
    if (id != countdown_timer) return;
    // A countdown of 0 minutes ends at the first tick instead of wrapping.
    if (remaining_ > 0) --remaining_;
    show_countdown();
    if (remaining_ != 0) return;
    KillTimer(countdown_timer);
    EndDialog(IDOK);
}
