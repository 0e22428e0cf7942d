#pragma once
// The boundary every message of this module's objects passes: the message is
// the calling thread's current one (for Default) while `body` runs, and what
// a handler throws goes to the application's ProcessWndProcException (with
// no application object it goes on to the caller).

#include "mfc/app.h"
#include "mfc/module_state.h"
#include "module_state.h"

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
        CWinApp* app = AfxGetApp();
        if (!app) throw;
        const MSG msg{window, message, wparam, lparam, 0, {}};
        return app->ProcessWndProcException(&msg);
    }
}

}  // namespace mfc::detail
