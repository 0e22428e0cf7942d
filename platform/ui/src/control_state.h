#pragma once
// What the controls share: the state a control keeps beside its window (under
// the window lock, so a snapshot can read it from any thread), notifications
// to the parent, and the private message by which a test acts as a user.

#include <memory>
#include <string>

#include "ui/common_controls.h"
#include "ui/controls.h"
#include "paint_model.h"
#include "ui_state.h"

namespace ui::detail {

struct ControlData {
    virtual ~ControlData() = default;
    // What a snapshot shows of the control beyond its text and flags (the
    // lock held); empty for nothing.
    virtual std::u16string describe(const Window& window) const = 0;
    // The text a snapshot may show (a password edit shows none).
    virtual std::u16string shown_text(const Window& window) const { return window.text; }
    // What the painter draws of the control's state (the lock held).
    virtual void view(const Window&, ControlView&) const {}
};

// The control's data, made on first use (the lock held); null for a stale
// window.
template <class T>
T* control_data(HWND window) {
    Window* w = find(window);
    if (!w) return nullptr;
    if (auto* data = dynamic_cast<T*>(w->control.get())) return data;
    auto made = std::make_unique<T>();
    T* data = made.get();
    w->control = std::move(made);
    return data;
}

// Runs `use(data, window)` under the lock; `otherwise` for a stale window.
template <class T, class F, class R>
R with_control(HWND window, R otherwise, F use) {
    Lock lock(ui_mutex());
    T* data = control_data<T>(window);
    return data ? use(*data, *find(window)) : otherwise;
}

DWORD style_of(HWND window);
// The window's text, read without a message; empty for a stale window.
std::u16string text_of(HWND window);
// WM_COMMAND with the code and the control to the control's parent.
void notify_command(HWND control, WORD code);
// WM_NOTIFY to the parent; fills the header's window, id and code first.
LRESULT notify_parent(HWND control, NMHDR& header, UINT code);

// A user's action sent by a test (ui::test::user_*): wParam the action,
// lParam the index; answers TRUE when the control took it.
inline constexpr UINT WM_VX_USER_ACTION = 0x03F2;
enum UserAction : WPARAM { user_select = 1, user_double_click, user_check, user_uncheck };

// The combo box's dropped list (combo_box.cpp). Its keys (F4, Alt+Down or
// Alt+Up, and Up, Down, Enter, Escape), on the combo or handed on by its
// edit: true when taken. What the combo adds to its dialog code while the
// list is dropped (Enter and Escape are its own then). The drop-down combo
// box an edit is the field of, else null.
bool combo_list_key(HWND combo, UINT message, WPARAM key);
LRESULT combo_dialog_code(HWND combo, LPARAM message);
HWND combo_of_edit(HWND edit);

// Text helpers of the controls.
std::u16string quoted(std::u16string_view text);
std::u16string number_text(long long value);
// Case-insensitive order and prefix of the list controls.
int compare_items(std::u16string_view a, std::u16string_view b);
bool starts_with_ignore_case(std::u16string_view text, std::u16string_view prefix);

}  // namespace ui::detail

namespace ui::detail {

// The items of a list box or of a combo box's list, with the selected one.
struct ListItem {
    std::u16string text;
    LPARAM data = 0;
};

struct ItemList {
    std::vector<ListItem> items;
    int selected = -1;

    bool valid(LONG_PTR index) const {
        return index >= 0 && static_cast<std::size_t>(index) < items.size();
    }
    int count() const { return static_cast<int>(items.size()); }
    // At the end, or in case-insensitive order after the items equal to it.
    int add(std::u16string text, bool sorted);
    // At `index` (-1: the end); -1 when past the end.
    int insert(LONG_PTR index, std::u16string text);
    // The items left, -1 for a bad index. A selection on or after it follows.
    int remove(LONG_PTR index);
    void reset();
    // The first item after `after` (-1 or out of range: from the start),
    // wrapping round, that begins with (or, exactly, equals) the text in any
    // letter case; -1 when none does.
    int find(LONG_PTR after, std::u16string_view text, bool exact) const;
    // The item's text into a caller's buffer, which must hold it and a
    // terminator (the messages' contract); its length, -1 for a bad index.
    LRESULT copy_text(LONG_PTR index, LPWSTR buffer) const;
    std::u16string describe() const;
};

}  // namespace ui::detail
