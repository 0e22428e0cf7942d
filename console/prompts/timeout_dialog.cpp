// The logon time-out dialog.

#include "timeout_dialog.h"

namespace {

constexpr int IDC_COUNTDOWN = 4044;

// Units, then "Wait for %d %s and %d %s" and "Wait for %d %s".
constexpr prompt_forms::CountdownIds kCountdown{IDC_COUNTDOWN,
                                                {4053, 4054, 4055, 4056, 4057, 4058}};

}  // namespace

BEGIN_MESSAGE_MAP(CTimeoutDialog, prompt_forms::CountdownDialog<VXLX_console_prompts>)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CTimeoutDialog::CTimeoutDialog(CWnd* parent)
    : CountdownDialog(kCountdown, 3909, u"IDD_TIMEOUT_DLG", parent) {}

bool CTimeoutDialog::run(DWORD minutes) { return run_countdown(std::int64_t{minutes} * 60); }
