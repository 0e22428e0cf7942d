// Modal loops of dialogs and message boxes: the owner disabled meanwhile,
// the thread's message filter and the dialog keys before dispatch, the
// process responder or the unattended rule once the queue is idle, and
// WM_QUIT passed on to the loops outside.

#include <cstdio>
#include <string>

#include "modal.h"
#include "ui/screen.h"
#include "ui/ui_test_hooks.h"
#include "ui_state.h"
#include "win32/threads.h"

namespace ui::detail {

namespace {

struct EndState {
    bool alive = false;
    bool ended = false;
    INT_PTR result = 0;
};

EndState end_state(HWND dialog) {
    Lock lock(ui_mutex());
    Window* w = find(dialog);
    if (!w || !w->dialog) return {};
    return EndState{true, w->dialog->ended, w->dialog->result};
}

void trace_unattended(HWND dialog, INT_PTR answer) {
    const std::u16string caption = ui::test::window_text(dialog);
    record("unattended", {caption, static_cast<std::uint64_t>(answer)});
    std::fprintf(stderr, "vx_ui: no responder; \"%s\" ends with %ld\n",
                 std::string(caption.begin(), caption.end()).c_str(), static_cast<long>(answer));
}

// The queue ran idle: an attended box asks the responder, an unattended
// modal cancels itself (a dialog through its Cancel or default button
// first, then by force if its procedure did not end it).
void on_idle(HWND dialog, const ui::test::BoxRequest* box, int idle_turns) {
    const ui::test::Responder responder = current_responder();
    if (box && responder) {
        if (const auto answer = responder(*box)) EndDialog(dialog, *answer);
        return;
    }
    if (responder || ui::screen_running()) return;  // the test or a person drives the dialog
    if (box) {
        const int answer = ui::test::cancel_answer(box->type);
        trace_unattended(dialog, answer);
        EndDialog(dialog, answer);
        return;
    }
    if (idle_turns > 0) {
        trace_unattended(dialog, IDCANCEL);
        EndDialog(dialog, IDCANCEL);
        return;
    }
    int id = IDCANCEL;
    HWND control = GetDlgItem(dialog, IDCANCEL);
    if (!control) {
        const auto default_id = static_cast<DWORD>(SendMessageW(dialog, DM_GETDEFID, 0, 0));
        if (HIWORD(default_id) == DC_HASDEFID) id = LOWORD(default_id);
        control = GetDlgItem(dialog, id);
    }
    if (!control) return;  // nothing to press: the next idle turn ends it
    trace_unattended(dialog, id);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                 reinterpret_cast<LPARAM>(control));
}

}  // namespace

ModalResult run_modal(HINSTANCE instance, const ui::DialogTemplate& dialog_template, HWND owner,
                      DLGPROC procedure, LPARAM param, const ui::test::BoxRequest* box) {
    HWND top_owner = nullptr;
    {
        Lock lock(ui_mutex());
        top_owner = find(owner) ? top_level_of(owner) : nullptr;
    }
    ui::DialogTemplate hidden = dialog_template;
    hidden.style &= ~WS_VISIBLE;
    const HWND dialog = CreateDialogIndirectParamW(instance, &hidden, top_owner, procedure, param);
    if (!dialog) return ModalResult{-1, false, 0};
    const bool disabled_owner = top_owner && !EnableWindow(top_owner, FALSE);
    ShowWindow(dialog, SW_SHOWNORMAL);

    ModalResult outcome{0, false, 0};
    for (int idle_turns = 0;;) {
        const EndState state = end_state(dialog);
        if (!state.alive || state.ended) {
            outcome.result = state.alive ? state.result : 0;
            break;
        }
        MSG msg;
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            on_idle(dialog, box, idle_turns++);
            const EndState after = end_state(dialog);
            if (!after.alive || after.ended) continue;
            GetMessageW(&msg, nullptr, 0, 0);
        }
        if (msg.message == WM_QUIT) {
            outcome.quit = true;
            outcome.exit_code = static_cast<int>(msg.wParam);
            break;
        }
        if (run_message_filter(msg) || IsDialogMessageW(dialog, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (disabled_owner) EnableWindow(top_owner, TRUE);
    if (top_owner && IsWindowVisible(top_owner) &&
        GetWindowThreadProcessId(top_owner, nullptr) == GetCurrentThreadId())
        SetActiveWindow(top_owner);
    DestroyWindow(dialog);
    if (outcome.quit) PostQuitMessage(outcome.exit_code);
    return outcome;
}

}  // namespace ui::detail

INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialog_template, HWND owner,
                                DLGPROC procedure, LPARAM param) {
    if (!dialog_template) return -1;
    const auto outcome = ui::detail::run_modal(instance, *dialog_template, owner, procedure, param, nullptr);
    return outcome.quit ? -1 : outcome.result;
}
