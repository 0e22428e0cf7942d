#pragma once
// What the prompts' dialogs share: the fields' limit, the flags and control
// acts every prompt dialog of the system uses (vxui/prompt_forms.h), and the
// library's family of password dialogs (vxui/prompt_dialogs.h).

#include "library_app.h"
#include "ui/message_box.h"
#include "vx_dialog.h"
#include "vxui/prompt_forms.h"

namespace vxui {

// The most characters a field takes (a caller's buffer holds one more).
inline constexpr int field_limit = 255;

using prompt_forms::control_enabled;
using prompt_forms::empty_password_allowed;
using prompt_forms::enable_control;
using prompt_forms::show_change_password;
using prompt_forms::show_control;

// The library's prompt dialogs: over CVxDialog (so Winlogon may run them),
// fields cut to field_limit, the token prompt centred, texts and boxes
// from the library's resources.
struct LibraryPrompts {
    using Dialog = CVxDialog;
    static constexpr int field_limit = vxui::field_limit;
    static constexpr bool password_first_without_user_name = true;
    static constexpr bool token_prompt_centred = true;
    static void show_message(UINT string_id) { VxMessageBoxId(string_id, MB_OK); }
    static std::u16string load_string(UINT string_id) { return vxui::load_string(string_id); }
};

}  // namespace vxui
