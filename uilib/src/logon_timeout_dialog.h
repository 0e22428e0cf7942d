#pragma once
// The logon time-out dialog (909): counts down the lock-out after too many
// failed logons.

#include <string>

#include "vx_dialog.h"

class CLogonTimeoutDlg : public CVxDialog {
public:
    explicit CLogonTimeoutDlg(CWnd* parent);

    // Counts `minutes` down a second at a time; 1 when it ran out, 0 when
    // the dialog ended otherwise. Under a Winlogon dispatch, Winlogon's
    // input time-out is set 120 seconds longer than the countdown first.
    int Run(DWORD minutes);

    // The countdown's text for `remaining` seconds.
    static std::u16string countdown_text(DWORD remaining);

protected:
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR id);

    DECLARE_MESSAGE_MAP()

private:
    void show_countdown();

    DWORD remaining_ = 0;
};
