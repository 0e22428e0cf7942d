#pragma once
// A recording double of the user interface library: a shared library with
// the same VXUI_* exports as VxUILib, which logs every call with its
// arguments and answers from a script. A test program links it in place of
// VxUILib. Thread-safe; the log and the script are process-wide.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vxui/vxui.h"

namespace ui_double {

// One argument as the call passed it, in the export's order: a number or a
// handle/address as its value (null = 0), a text argument as its text, a
// null text as monostate. User-name buffers are logged as the text they held
// on entry (monostate when null); password and output-only buffers only as
// their address, so no password reaches the log.
using UiArgument = std::variant<std::monostate, std::uint64_t, std::u16string>;

struct UiCall {
    std::string function;  // the export's name, e.g. "VXUI_password_prompt"
    std::vector<UiArgument> arguments;
};

// What one scripted call answers. The texts go, when given, into the call's
// first and second buffer (user name then password, or the one password
// buffer; the error description's buffer), cut to the buffer's size.
struct UiAnswer {
    INT result = 2;
    std::optional<std::u16string> first_text;
    std::optional<std::u16string> second_text;
};

// Empties the log and the script.
void reset();

// Queues an answer for the next call of `function` (first queued, first
// used). A call with nothing queued gets the double's own answer: prompts
// cancel (2) and leave their buffers alone, the logon time-out runs out (1),
// displays answer 0, the error description is "Unknown error" cut to fit.
void script(std::string_view function, UiAnswer answer);

// The calls so far, oldest first.
std::vector<UiCall> calls();

}  // namespace ui_double
