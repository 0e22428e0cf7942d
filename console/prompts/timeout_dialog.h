#pragma once
// CTimeoutDialog (3909): counts the logon lock-out down a second at a time.

#include "console_prompts.h"
#include "vxui/prompt_dialogs.h"

class CTimeoutDialog : public prompt_forms::CountdownDialog<VXLX_console_prompts> {
public:
    explicit CTimeoutDialog(CWnd* parent = nullptr);

    // True when the `minutes` x 60 seconds ran out (0 minutes: at the first
    // tick), false when the user cancelled. The text is string 4057 with the
    // minutes and seconds and their units, or 4058 with the seconds alone
    // under a minute.
    bool run(DWORD minutes);

protected:
    DECLARE_MESSAGE_MAP()
};
