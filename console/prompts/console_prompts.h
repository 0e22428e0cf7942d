#pragma once
// The console's family of prompt dialogs (vxui/prompt_dialogs.h): over
// CVxLxKrdDialog with its help topics, fields without a limit of their own
// (the client host copies at most 256 characters back), texts and boxes
// (AfxMessageBox) from the plug-in's strings.

#include <string>

#include "console_dialog.h"
#include "console_strings.h"
#include "mfc/app.h"
#include "ui/message_box.h"

struct VXLX_console_prompts {
    using Dialog = CVxLxKrdDialog;
    static constexpr int field_limit = 0;
    // The user name field keeps the focus while it is empty, hidden or not.
    static constexpr bool password_first_without_user_name = false;
    static constexpr bool token_prompt_centred = false;
    static void show_message(UINT string_id) { AfxMessageBox(string_id, MB_OK); }
    static std::u16string load_string(UINT string_id) { return VXLX_console_string(string_id); }
};
