#pragma once
// What the prompts' dialogs share: the fields' limit, and the flags and
// control acts every prompt dialog of the system uses (vxui/prompt_forms.h).

#include "vxui/prompt_forms.h"

namespace vxui {

// The most characters a field takes (a caller's buffer holds one more).
inline constexpr int field_limit = 255;

using prompt_forms::control_enabled;
using prompt_forms::empty_password_allowed;
using prompt_forms::enable_control;
using prompt_forms::show_change_password;
using prompt_forms::show_control;

}  // namespace vxui
