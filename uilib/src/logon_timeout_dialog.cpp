// The logon time-out dialog.

#include "logon_timeout_dialog.h"

#include <algorithm>
#include <cstdint>

#include "library_app.h"
#include "library_state.h"
#include "vxui/prompt_forms.h"

namespace {

constexpr UINT IDD_LOGON_TIMEOUT = 909;
constexpr int IDC_COUNTDOWN = 8038;

// Units, then "Wait for %d %s and %d %s" and "Wait for %d %s".
constexpr prompt_forms::CountdownStrings countdown_strings{8125, 8126, 8127, 8128, 8129, 8130};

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
    return prompt_forms::countdown_text(remaining, countdown_strings, vxui::load_string);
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
