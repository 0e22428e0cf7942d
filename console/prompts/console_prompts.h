#pragma once
// The console's family of password dialogs (vxui/prompt_dialogs.h): over
// CVxLxKrdDialog with its help topics, fields without a limit of their own
// (the client host copies at most 256 characters back), boxes through
// AfxMessageBox from the plug-in's strings.

#include "console_dialog.h"
#include "mfc/app.h"
#include "ui/message_box.h"

struct VXLX_console_prompts {
    using Dialog = CVxLxKrdDialog;
    static constexpr int field_limit = 0;
    // The user name field keeps the focus while it is empty, hidden or not.
    static constexpr bool password_first_without_user_name = false;
    static void show_message(UINT string_id) { AfxMessageBox(string_id, MB_OK); }
};
