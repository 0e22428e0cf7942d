#pragma once
// The logon time-out dialog (909): counts down the lock-out after too many
// failed logons.

#include "prompt_fields.h"
#include "vxui/prompt_dialogs.h"

class CLogonTimeoutDlg : public prompt_forms::CountdownDialog<vxui::LibraryPrompts> {
public:
    explicit CLogonTimeoutDlg(CWnd* parent);

    // Counts `minutes` down a second at a time; 1 when it ran out, 0 when
    // the dialog ended otherwise. Under a Winlogon dispatch, Winlogon's
    // input time-out is set 120 seconds longer than the countdown first.
    int Run(DWORD minutes);

protected:
    DECLARE_MESSAGE_MAP()
};
