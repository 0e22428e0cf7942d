// A window's snapshot for a test's failure message, and the user's acts a
// test asks of the controls.

#include "control_state.h"
#include "ui/ui_test_hooks.h"
#include "win32/text.h"

using namespace ui::detail;

namespace {

// A null focus, which window_snapshot passes for a thread without a queue, matches no window, so
// no line then says focused. The flags come in a fixed order that a test can match as text.
std::u16string flags_of(const Window& w, HWND focus) {
    std::u16string flags;
    if (w.style & WS_DISABLED) flags += u" disabled";
    if (!(w.style & WS_VISIBLE)) flags += u" hidden";
    if (w.handle == focus) flags += u" focused";
    return flags;
}

// Writes each child ahead of its own children and indents two spaces per level, so depth 1 starts
// with two spaces and depth 2 with four. It takes no lock itself: the caller must hold ui_mutex,
// as window_snapshot does.
void describe_children(const Window& parent, HWND focus, int depth, std::u16string& out) {
    for (HWND child : parent.children) {
        const Window* c = find(child);
        if (!c) continue;
        const std::u16string text = c->control ? c->control->shown_text(*c) : c->text;
        out += std::u16string(static_cast<std::size_t>(depth) * 2, u' ') + u"[" +
               number_text(c->id) + u"] " + c->window_class->name + u" " + quoted(text) +
               flags_of(*c, focus);
        if (c->control)
            if (const std::u16string state = c->control->describe(*c); !state.empty())
                out += u" " + state;
        out += u"\n";
        describe_children(*c, focus, depth + 1, out);
    }
}

// Anything but exactly TRUE, so also a -1, comes back as FALSE. SendMessageW returns only once the
// control has handled the act, so its effects are there when the caller goes on.
BOOL act(HWND control, WPARAM action, int index) {
    return SendMessageW(control, WM_VX_USER_ACTION, action, index) == TRUE ? TRUE : FALSE;
}

}  // namespace

namespace ui::test {

std::string window_snapshot(HWND window) {
    Lock lock(ui_mutex());
    const Window* w = find(window);
    if (!w) return "(no window)\n";
    const auto queue = queue_of(w->thread);
    const HWND focus = queue ? queue->focus : nullptr;
    std::u16string out = w->window_class->name + u" " + quoted(w->text) + flags_of(*w, focus);
    if (w->dialog && w->dialog->template_id)
        out += u" template " + number_text(w->dialog->template_id);
    out += u"\n";
    describe_children(*w, focus, 1, out);
    return win32::utf16_to_utf8(out);
}

BOOL user_select(HWND control, int index) { return act(control, ui::detail::user_select, index); }
BOOL user_double_click(HWND control, int index) { return act(control, ui::detail::user_double_click, index); }
BOOL user_check_item(HWND list_view, int index, bool checked) {
    return act(list_view, checked ? user_check : user_uncheck, index);
}

}  // namespace ui::test
