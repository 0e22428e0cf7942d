#pragma once
// The modal loop shared by dialogs and message boxes.

#include "ui/dialogs.h"
#include "ui/ui_test_hooks.h"

namespace ui::detail {

struct ModalResult {
    INT_PTR result;  // -1 when the dialog could not be made
    bool quit;       // the loop took WM_QUIT (and posted it again)
    int exit_code;
};

// Makes the dialog, disables the owner's top-level window, runs the loop
// until EndDialog, WM_QUIT or the window's end, then enables the owner and
// destroys the dialog. `box` marks a message box for the responder.
ModalResult run_modal(HINSTANCE instance, const ui::DialogTemplate& dialog_template, HWND owner,
                      DLGPROC procedure, LPARAM param, const ui::test::BoxRequest* box);

// The process responder (empty: unattended).
ui::test::Responder current_responder();
// Hands a message to the calling thread's message filter; true when taken.
bool run_message_filter(MSG& msg);

}  // namespace ui::detail
