#pragma once
// CTimeoutDialog (3909): counts the logon lock-out down a second at a time.

#include <cstdint>
#include <string>

#include "console_dialog.h"

class CTimeoutDialog : public CVxLxKrdDialog {
public:
    explicit CTimeoutDialog(CWnd* parent = nullptr);

    // True when the `minutes` x 60 seconds ran out (0 minutes: at the first
    // tick), false when the user cancelled.
    bool run(DWORD minutes);

    // The countdown's text for `remaining` seconds: string 4057 with the
    // minutes and seconds and their units, or 4058 with the seconds alone
    // under a minute.
    static std::u16string countdown_text(std::int64_t remaining);

protected:
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR id);

    DECLARE_MESSAGE_MAP()

private:
    void show_countdown();

    std::int64_t remaining_ = 0;
};
