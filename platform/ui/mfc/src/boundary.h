#pragma once
// The boundary every message of this module's objects passes: the message is
// the calling thread's current one (for Default) while `body` runs, and a
// 32-bit error code thrown by a handler is traced and answered 0.

#include "module_state.h"
#include "vxlx/error.h"

namespace mfc::detail {

template <class Body>
LRESULT run_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam, Body&& body) {
    CurrentMessage& current = current_message();
    struct Restore {
        CurrentMessage& current;
        CurrentMessage saved;
        ~Restore() { current = saved; }
    } restore{current, current};
    current = CurrentMessage{window, message, wparam, lparam};
    try {
        return body();
    } catch (...) {
        VXLX_catch_current();  // other exceptions go on: they are no error code
        return 0;
    }
}

}  // namespace mfc::detail
