// The logon time-out dialog.

#include "logon_timeout_dialog.h"

#include <algorithm>
#include <cstdint>

#include "library_state.h"

namespace {

constexpr UINT IDD_LOGON_TIMEOUT = 909;
constexpr int IDC_COUNTDOWN = 8038;

// Units, then "Wait for %d %s and %d %s" and "Wait for %d %s".
constexpr prompt_forms::CountdownIds kCountdown{IDC_COUNTDOWN,
                                                {8125, 8126, 8127, 8128, 8129, 8130}};

// Winlogon waits this much longer than the countdown before it gives up.
constexpr std::uint64_t winlogon_grace_seconds = 120;

DWORD clamp_to_u32(std::uint64_t value) {
    return static_cast<DWORD>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
}

}  // namespace

BEGIN_MESSAGE_MAP(CLogonTimeoutDlg, prompt_forms::CountdownDialog<vxui::LibraryPrompts>)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CLogonTimeoutDlg::CLogonTimeoutDlg(CWnd* parent)
    : CountdownDialog(kCountdown, IDD_LOGON_TIMEOUT, parent) {}

int CLogonTimeoutDlg::Run(DWORD minutes) {
    const std::uint64_t seconds = std::uint64_t{minutes} * 60;
    if (const WLX_DISPATCH_VERSION_1_0* dispatch = vxui::winlogon_dispatch())
        dispatch->WlxSetTimeout(vxui::g_wlx_handle.load(),
                                clamp_to_u32(seconds + winlogon_grace_seconds));
    // The countdown keeps the remaining seconds in 32 bits.
    return run_countdown(clamp_to_u32(seconds)) ? 1 : 0;
}
