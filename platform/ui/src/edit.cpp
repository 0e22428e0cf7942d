// The edit control: a text with a caret and a selection (anchor and caret),
// typing and the editing keys, the clipboard commands, the edit messages and
// the styles that filter what a user enters.

#include <algorithm>
#include <cstring>

#include "control_state.h"
#include "ui/clipboard.h"
#include "ui/keys.h"
#include "ui/shell.h"
#include "win32/text.h"

namespace ui::detail {

namespace {

// Runs a text field: edit_procedure receives the messages and passes them to helpers that work on
// the window's text and on the EditData kept with it. Typed and pasted text goes through
// user_insert, which applies the styles and the limit, and then to replace, which also serves
// deletions and EM_REPLACESEL; WM_SETTEXT takes its own path through set_text. State is changed
// inside with_control callbacks, and the parent is notified after they return, so it can read the
// new text. Old text is wiped before its memory is given up, since the field may hold a password.
constexpr std::size_t largest_limit = 0x7FFFFFFE;
// Past the room a string keeps inside itself for a short text.
constexpr std::size_t heap_room = 32;

// Positions count UTF-16 units from the start of the text. The anchor is the end of the selection
// that stays put and the caret the end that moves, so either may be the larger; equal values mean
// no selection.
struct EditData final : ControlData {
    std::size_t anchor = 0, caret = 0;
    // Applies to what a user enters; text set by WM_SETTEXT or EM_REPLACESEL is not cut to it.
    std::size_t limit = largest_limit;
    bool modified = false;
    WCHAR password_char = u'*';

    std::size_t start() const { return std::min(anchor, caret); }
    std::size_t end() const { return std::max(anchor, caret); }
    std::u16string describe(const Window& w) const override {
        std::u16string text = u"sel " + number_text(static_cast<long long>(start())) + u"-" +
                              number_text(static_cast<long long>(end()));
        if (w.style & ES_READONLY) text += u" read-only";
        return text;
    }
    void view(const Window&, ControlView& out) const override {
        // Passed on unordered, so the direction of the selection is kept, unlike in describe.
        out.anchor = anchor;
        out.caret = caret;
    }
    std::u16string shown_text(const Window& w) const override {
        if (!(w.style & ES_PASSWORD)) return w.text;
        // One mask character per unit of text, so that caret and selection positions fit the shown
        // text too.
        return std::u16string(w.text.size(), password_char);
    }
};

// An ordered copy that no longer tells which end is the caret. It can be out of date once the
// callback that took it has returned, which is why replace clamps its range.
struct Selection {
    std::size_t start = 0, end = 0;
};

Selection selection_of(HWND window) {
    return with_control<EditData>(window, Selection{}, [](EditData& data, Window&) {
        return Selection{data.start(), data.end()};
    });
}

void notify_change(HWND window) {
    notify_command(window, EN_UPDATE);
    notify_command(window, EN_CHANGE);
}

// An edit may hold a password: its text's block, the short-text room inside
// the string included, is wiped before the text is replaced or freed.
void wipe(std::u16string& text) {
    // explicit_bzero is not optimized away, as a memset on memory about to be freed could be.
    // Wiping the whole capacity also reaches characters left behind the end of a shortened text.
    // The length stays as it was, so callers still have to replace or clear the string.
    explicit_bzero(text.data(), text.capacity() * sizeof(char16_t));
}

std::size_t text_length(HWND window) {
    return with_control<EditData>(window, std::size_t{0},
                                  [](EditData&, Window& w) { return w.text.size(); });
}

// Replaces [from, to) by `insert` and puts the caret after it.
void replace(HWND window, std::size_t from, std::size_t to, std::u16string_view insert) {
    const bool changed = with_control<EditData>(window, false, [&](EditData& data, Window& w) {
        // `from` is clamped first because it is the lower bound for `to`. In a text of 5, the
        // range 2 to 99 becomes 2 to 5.
        from = std::min(from, w.text.size());
        to = std::clamp(to, from, w.text.size());
        // Nothing removed and nothing added: no notification goes out and the modified flag stays
        // as it is.
        if (from == to && insert.empty()) return false;
        // Built apart and swapped in: a replace that grew the text in place
        // would free the old block with the text in it. Built on the heap
        // even when short: a short text (a PIN) would sit in the string
        // object on this stack, and the swap would leave it there.
        std::u16string next;
        // Reserving the full result up front keeps the appends from reallocating, which would free
        // a block with part of the text in it. Replacing 3 of 10 units by 4 needs 11, so 32 are
        // reserved.
        next.reserve(std::max(w.text.size() - (to - from) + insert.size(), heap_room));
        next.append(w.text, 0, from).append(insert).append(w.text, to);
        // Has to come before the swap: the old block then belongs to `next` and is freed with it
        // when the callback ends.
        wipe(w.text);
        w.text.swap(next);
        data.anchor = data.caret = from + insert.size();
        data.modified = true;
        return true;
    });
    // Sent once the callback is over, because the parent's handler may call back into this
    // control.
    if (changed) notify_change(window);
}

void beep() { MessageBeep(0); }

bool read_only(HWND window) { return (style_of(window) & ES_READONLY) != 0; }

// What a user types or pastes, through the control's styles and limit. The
// text may be a password: it is wiped however the call ends.
void user_insert(HWND window, std::u16string text) {
    // Its destructor runs on each return path below, including the ones that refuse the text with
    // a beep.
    struct Wipe {
        std::u16string& text;
        ~Wipe() { wipe(text); }
    } wiped{text};
    const DWORD style = style_of(window);
    if (style & ES_READONLY) return beep();
    if (!(style & ES_MULTILINE)) {
        const auto line_end = text.find_first_of(u"\r\n");
        // A single line keeps what precedes the first break: "one\r\ntwo" becomes "one".
        if (line_end != std::u16string::npos) text.resize(line_end);
    }
    // One character that is not a digit refuses the whole text: pasting "4x" inserts nothing, not
    // "4".
    if ((style & ES_NUMBER) &&
        std::any_of(text.begin(), text.end(), [](WCHAR c) { return c < u'0' || c > u'9'; }))
        return beep();
    if (style & ES_UPPERCASE)
        for (WCHAR& c : text) c = win32::to_upper(c);
    bool cut = false;
    const Selection sel =
        with_control<EditData>(window, Selection{}, [&](EditData& data, Window& w) {
            // The selection is about to be replaced, so its length counts as free room. With a
            // limit of 5 and "abc" without a selection, 2 units are left and "defgh" is cut to
            // "de".
            const std::size_t kept = w.text.size() - (data.end() - data.start());
            // The comparison guards the unsigned subtraction: a limit can be set below the length
            // of the present text, and the difference would then wrap to a huge number.
            const std::size_t room = data.limit > kept ? data.limit - kept : 0;
            if (text.size() > room) {
                text.resize(room);
                cut = true;
            }
            return Selection{data.start(), data.end()};
        });
    // Runs for an empty text as well if something is selected, which then deletes the selection.
    if (!text.empty() || sel.start != sel.end) replace(window, sel.start, sel.end, text);
    // Comes after the change notifications, so the parent finds the shortened text already in
    // place.
    if (cut) notify_command(window, EN_MAXTEXT);
}

void copy_selection(HWND window) {
    // A masked field does not give its text to the clipboard.
    if (style_of(window) & ES_PASSWORD) return;
    const Selection sel = selection_of(window);
    if (sel.start == sel.end) return;
    const std::u16string text = text_of(window).substr(sel.start, sel.end - sel.start);
    if (!OpenClipboard(window)) return;
    EmptyClipboard();
    // Room for the terminator is included: "copy" takes 5 units, 10 bytes.
    const SIZE_T bytes = (text.size() + 1) * sizeof(WCHAR);
    if (HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        std::memcpy(GlobalLock(block), text.c_str(), bytes);
        GlobalUnlock(block);
        // Once SetClipboardData succeeds the system owns the block and it must not be freed here;
        // after a failure it is still ours.
        if (!SetClipboardData(CF_UNICODETEXT, block)) GlobalFree(block);
    }
    CloseClipboard();
}

void paste(HWND window) {
    if (!OpenClipboard(window)) return;
    // On the heap from the start: a short text (a PIN) would sit in the
    // string object in this frame, and moving it on would copy it there.
    std::u16string text;
    text.reserve(heap_room);
    if (HANDLE block = GetClipboardData(CF_UNICODETEXT)) {
        const auto* units = static_cast<const WCHAR*>(GlobalLock(block));
        // The block's size in units bounds the search for the terminator, so the length cannot run
        // past the data.
        if (units) text.assign(units, win32::text_length(units, GlobalSize(block) / sizeof(WCHAR)));
        GlobalUnlock(block);
    }
    CloseClipboard();
    // The clipboard is closed by now, so a notification handler can open it. The move hands over
    // the heap block without copying the characters.
    if (!text.empty()) user_insert(window, std::move(text));
}

// Does not look at ES_READONLY; WM_CUT and WM_CLEAR check it before they call.
void delete_selection(HWND window) {
    const Selection sel = selection_of(window);
    if (sel.start != sel.end) replace(window, sel.start, sel.end, u"");
}

// Backspace (before the caret) or Delete (after it) without a selection.
void delete_one(HWND window, bool before) {
    if (read_only(window)) return beep();
    const Selection sel = selection_of(window);
    if (sel.start != sel.end) return replace(window, sel.start, sel.end, u"");
    std::size_t from = sel.start, to = sel.start;
    // Looked at in place: a copy would leave the text behind.
    const bool any = with_control<EditData>(window, false, [&](EditData&, Window& w) {
        const std::u16string& text = w.text;
        if (before) {
            if (from == 0) return false;
            // A CR LF pair goes as one character. In "one\r\ntwo" with the caret at 5, Backspace
            // removes 3 to 5.
            from -= (from >= 2 && text.compare(from - 2, 2, u"\r\n") == 0) ? 2 : 1;
        } else {
            // Needed before the compare, which throws for a position past the end of the text.
            if (to >= text.size()) return false;
            to += text.compare(to, 2, u"\r\n") == 0 ? 2 : 1;
        }
        return true;
    });
    if (any) replace(window, from, to, u"");
}

void move_caret(HWND window, int key) {
    const bool extend = GetKeyState(VK_SHIFT) < 0;
    with_control<EditData>(window, 0, [&](EditData& data, Window& w) {
        std::size_t caret = data.caret;
        // Without Shift, Left or Right on a selection jumps to its edge instead of moving by one:
        // with 0 to 5 selected, Right goes to 5.
        const bool collapsing = !extend && data.anchor != data.caret;
        switch (key) {
        case VK_LEFT: caret = collapsing ? data.start() : (caret ? caret - 1 : 0); break;
        case VK_RIGHT:
            caret = collapsing ? data.end() : std::min(caret + 1, w.text.size());
            break;
        case VK_HOME: caret = 0; break;
        default: caret = w.text.size(); break;
        }
        data.caret = caret;
        // With Shift the anchor stays, which is what makes the selection grow or shrink.
        if (!extend) data.anchor = caret;
        return 0;
    });
}

LRESULT key_down(HWND window, int key) {
    switch (key) {
    case VK_LEFT:
    case VK_RIGHT:
    case VK_HOME:
    case VK_END: move_caret(window, key); return 0;
    case VK_DELETE:
        // The older shortcuts are sent as messages, so they pass the same read-only and password
        // checks in edit_procedure as any other cut, copy or paste.
        if (GetKeyState(VK_SHIFT) < 0) return SendMessageW(window, WM_CUT, 0, 0);
        delete_one(window, false);
        return 0;
    case VK_INSERT:
        if (GetKeyState(VK_CONTROL) < 0) return SendMessageW(window, WM_COPY, 0, 0);
        if (GetKeyState(VK_SHIFT) < 0) return SendMessageW(window, WM_PASTE, 0, 0);
        return 0;
    default: return 0;
    }
}

LRESULT character(HWND window, WCHAR typed) {
    switch (typed) {
    case VK_BACK: delete_one(window, true); return 0;
    // Control characters carry the letter's place in the alphabet: Ctrl+C is 3, Ctrl+V is 22 and
    // Ctrl+X is 24.
    case 0x03: return SendMessageW(window, WM_COPY, 0, 0);
    case 0x16: return SendMessageW(window, WM_PASTE, 0, 0);
    case 0x18: return SendMessageW(window, WM_CUT, 0, 0);
    case VK_RETURN:
        if (style_of(window) & ES_MULTILINE) user_insert(window, u"\r\n");
        return 0;
    default:
        // Other control characters, such as Tab and Escape, insert nothing.
        if (typed >= 0x20) user_insert(window, std::u16string(1, typed));
        return 0;
    }
}

LRESULT get_selection(HWND window, WPARAM wparam, LPARAM lparam) {
    const Selection sel = selection_of(window);
    if (auto* start = reinterpret_cast<DWORD*>(wparam)) *start = static_cast<DWORD>(sel.start);
    if (auto* end = reinterpret_cast<DWORD*>(lparam)) *end = static_cast<DWORD>(sel.end);
    // The packed result has 16 bits for each position, so larger ones are capped: 70000 is
    // returned as 65535, while the pointers above receive the full value.
    return MAKELONG(static_cast<WORD>(std::min<std::size_t>(sel.start, 0xFFFF)),
                    static_cast<WORD>(std::min<std::size_t>(sel.end, 0xFFFF)));
}

// Start -1 drops the selection (the caret stays); an end of -1 or past the
// text is the text's end; the caret goes to the end given.
void set_selection(HWND window, WPARAM wparam, LPARAM lparam) {
    // The cast to INT brings back the sign, so that a -1 passed as 0xFFFFFFFF is recognized as
    // well.
    const auto start = static_cast<long long>(static_cast<INT>(wparam));
    const auto end = static_cast<long long>(static_cast<INT>(lparam));
    with_control<EditData>(window, 0, [&](EditData& data, Window& w) {
        const auto clamp = [&](long long at) {
            return at < 0 ? w.text.size() : std::min<std::size_t>(at, w.text.size());
        };
        if (start < 0) {
            data.anchor = data.caret;
            return 0;
        }
        // Start may lie past the end: 5 and 2 put the anchor at 5 and the caret at 2, a selection
        // made backwards.
        data.anchor = std::min<std::size_t>(start, w.text.size());
        data.caret = clamp(end);
        return 0;
    });
}

LRESULT set_text(HWND window, WPARAM wparam, LPARAM lparam) {
    // Wiped before the default procedure stores the new text, as that may free or reuse the old
    // block.
    with_control<EditData>(window, 0, [](EditData&, Window& w) {
        wipe(w.text);
        return 0;
    });
    const LRESULT result = DefWindowProcW(window, WM_SETTEXT, wparam, lparam);
    with_control<EditData>(window, 0, [](EditData& data, Window&) {
        // The old positions may lie past the end of the new text, so both return to 0.
        data.anchor = data.caret = 0;
        data.modified = false;
        return 0;
    });
    notify_change(window);
    return result;
}

}  // namespace

LRESULT edit_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CREATE:
        with_control<EditData>(window, 0, [](EditData&, Window&) { return 0; });
        return 0;
    case WM_GETDLGCODE: {
        // Tab is not asked for, so IsDialogMessageW keeps using it to move between controls. Enter
        // stays with the edit only if it is multi-line and has ES_WANTRETURN.
        LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
        if ((style_of(window) & (ES_MULTILINE | ES_WANTRETURN)) == (ES_MULTILINE | ES_WANTRETURN))
            code |= DLGC_WANTALLKEYS;
        if (const HWND combo = combo_of_edit(window)) code |= combo_dialog_code(combo, lparam);
        return code;
    }
    case WM_CHAR: return character(window, static_cast<WCHAR>(wparam));
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        // The field of a drop-down combo box: the keys of its list are the combo's.
        if (const HWND combo = combo_of_edit(window); combo && combo_list_key(combo, message, wparam)) return 0;
        return message == WM_KEYDOWN ? key_down(window, static_cast<int>(wparam)) : 0;
    case WM_KILLFOCUS:
        // wParam is the window that gains the focus. The list closes when the focus leaves, but
        // not when it goes to the combo box itself.
        if (const HWND combo = combo_of_edit(window); combo && reinterpret_cast<HWND>(wparam) != combo)
            SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
        return DefWindowProcW(window, message, wparam, lparam);
    case WM_LBUTTONDOWN: {
        // The caret goes to the character nearest the point.
        SetFocus(window);
        const MousePoint point = mouse_point(window, lparam);
        const int margin = (style_of(window) & WS_BORDER) ? 3 : 1;
        // The text starts inside the margin, so that is taken off first: x = 10 in a bordered edit
        // is measured as 7.
        const auto at = static_cast<WPARAM>(index_at(point.font, point.x - margin, text_length(window)));
        SendMessageW(window, EM_SETSEL, at, static_cast<LPARAM>(at));
        return 0;
    }
    case WM_SETTEXT: return set_text(window, wparam, lparam);
    case WM_NCDESTROY:
        // The last chance to wipe the text while the window's data can still be reached, hence
        // before the default handling.
        with_control<EditData>(window, 0, [](EditData&, Window& w) {
            wipe(w.text);
            w.text.clear();
            return 0;
        });
        return DefWindowProcW(window, message, wparam, lparam);
    case WM_COPY: copy_selection(window); return 0;
    case WM_CUT:
        // A password is excluded here too: the copy would be skipped and the deletion would then
        // lose the text.
        if (read_only(window) || (style_of(window) & ES_PASSWORD)) return 0;
        copy_selection(window);
        delete_selection(window);
        return 0;
    case WM_CLEAR:
        if (!read_only(window)) delete_selection(window);
        return 0;
    case WM_PASTE: paste(window); return 0;
    case EM_GETSEL: return get_selection(window, wparam, lparam);
    case EM_SETSEL: set_selection(window, wparam, lparam); return 0;
    case EM_REPLACESEL: {
        const Selection sel = selection_of(window);
        // Goes past user_insert, so a program can change a read-only edit and is not held to the
        // digit, upper-case or length rules.
        replace(window, sel.start, sel.end, text_or_empty(reinterpret_cast<LPCWSTR>(lparam)));
        return 0;
    }
    case EM_SCROLLCARET: return TRUE;
    case EM_LIMITTEXT:
        return with_control<EditData>(window, 0, [&](EditData& data, Window&) {
            // Zero restores the largest limit. Text that is already longer is kept.
            data.limit = wparam ? static_cast<std::size_t>(wparam) : largest_limit;
            return 0;
        });
    case EM_GETLIMITTEXT:
        return with_control<EditData>(window, LRESULT{0}, [](EditData& data, Window&) {
            return static_cast<LRESULT>(data.limit);
        });
    case EM_GETMODIFY:
        return with_control<EditData>(window, LRESULT{0}, [](EditData& data, Window&) {
            return static_cast<LRESULT>(data.modified);
        });
    case EM_SETMODIFY:
        return with_control<EditData>(window, 0, [&](EditData& data, Window&) {
            data.modified = wparam != 0;
            return 0;
        });
    case EM_SETREADONLY:
        return with_control<EditData>(window, LRESULT{0}, [&](EditData&, Window& w) {
            w.style = wparam ? (w.style | ES_READONLY) : (w.style & ~ES_READONLY);
            return LRESULT{TRUE};
        });
    case EM_SETPASSWORDCHAR:
        return with_control<EditData>(window, 0, [&](EditData& data, Window& w) {
            // Zero turns masking off but leaves the stored character alone, and EM_GETPASSWORDCHAR
            // then reports 0 because it looks at the style.
            if (wparam) data.password_char = static_cast<WCHAR>(wparam);
            w.style = wparam ? (w.style | ES_PASSWORD) : (w.style & ~ES_PASSWORD);
            return 0;
        });
    case EM_GETPASSWORDCHAR:
        return with_control<EditData>(window, LRESULT{0}, [](EditData& data, Window& w) {
            return (w.style & ES_PASSWORD) ? static_cast<LRESULT>(data.password_char) : 0;
        });
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace ui::detail
