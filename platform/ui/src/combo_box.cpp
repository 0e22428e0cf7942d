// The combo box: an item list with a selection field. A drop-down list shows
// its selected item as its text; an editable one keeps the text in an edit
// child and tells its parent of the user's edits (CBN_EDITUPDATE,
// CBN_EDITCHANGE). The window is as high as the field; the height it was
// made or moved with is that of the dropped-down list.
//
// Dropped down (a click on it, F4, Alt+Down, CB_SHOWDROPDOWN) it marks an
// item that Up and Down move; a click on a row, Enter or F4 chooses, Escape,
// losing the focus or a click elsewhere (WM_CANCELMODE) closes. While the
// screen back end runs, the list is a caption-less top-level window of its
// own ("ComboLBox") below the field, which the painter draws.

#include <algorithm>

#include "control_state.h"
#include "ui/keys.h"
#include "ui/screen.h"
#include "win32/text.h"

namespace ui::detail {

namespace {

constexpr int default_field_height = 21;  // MS Shell Dlg 8's cell and the field's margins
constexpr int button_width = 18;

struct ComboData final : ControlData {
    ItemList list;
    int dropped_height = 0;
    int field_height = default_field_height;
    bool dropped = false;
    int hot = -1;  // the item the dropped list marks
    int top = 0;   // the first item it shows
    HWND popup = nullptr;  // the dropped list on screen
    bool setting_text = false;  // the edit's changes come from the program
    std::u16string describe(const Window&) const override { return list.describe(); }
    void view(const Window& w, ControlView& out) const override {
        for (const ListItem& item : list.items) out.items.push_back(item.text);
        out.selected = list.selected;
        out.editable = (w.style & 0x3) != CBS_DROPDOWNLIST;
    }
};

// The dropped list on screen: the items from the combo's first shown one,
// its marked item as the selection.
struct DropListData final : ControlData {
    HWND combo = nullptr;
    std::u16string describe(const Window&) const override { return {}; }
    void view(const Window&, ControlView& out) const override {
        const Window* c = find(combo);
        const auto* data = c ? dynamic_cast<const ComboData*>(c->control.get()) : nullptr;
        if (!data) return;
        for (std::size_t i = static_cast<std::size_t>(data->top); i < data->list.items.size(); ++i)
            out.items.push_back(data->list.items[i].text);
        out.selected = data->hot - data->top;
    }
};

bool editable(HWND window) { return (style_of(window) & 0x3) != CBS_DROPDOWNLIST; }

HWND edit_of(HWND window) {
    return editable(window) ? GetDlgItem(window, COMBO_EDIT_ID) : nullptr;
}

template <class F>
LRESULT with_combo(HWND window, F use) {
    return with_control<ComboData>(window, CB_ERR, [&](ComboData& data, Window& w) -> LRESULT {
        return use(data, w);
    });
}

// The text of the field follows the selection (nothing selected: empty).
void show_selection(HWND window) {
    std::u16string text;
    with_combo(window, [&](ComboData& data, Window&) {
        if (data.list.valid(data.list.selected))
            text = data.list.items[static_cast<std::size_t>(data.list.selected)].text;
        data.setting_text = true;
        return 0;
    });
    if (const HWND edit = edit_of(window))
        SetWindowTextW(edit, text.c_str());
    else
        DefWindowProcW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    with_combo(window, [](ComboData& data, Window&) { return data.setting_text = false; });
}

// Keeps the window at the field's height; any other height it is given is
// the dropped-down list's.
void fit_field(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    const int height = static_cast<int>(rect.bottom - rect.top);
    const int field = static_cast<int>(with_combo(window, [&](ComboData& data, Window&) {
        if (height != data.field_height) data.dropped_height = height;
        return data.field_height;
    }));
    if (height != field)
        SetWindowPos(window, nullptr, 0, 0, static_cast<int>(rect.right - rect.left), field,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void set_font(HWND window, HGDIOBJ font) {
    int field = default_field_height;
    if (font) {
        LOGFONTW logical{};
        if (GetObjectW(font, sizeof logical, &logical))
            field = static_cast<int>(ui::font_metrics(logical).tmHeight) + 8;
    }
    with_combo(window, [&](ComboData& data, Window&) { return data.field_height = field; });
    RECT rect{};
    GetWindowRect(window, &rect);
    const int dropped = static_cast<int>(
        with_combo(window, [](ComboData& data, Window&) { return data.dropped_height; }));
    SetWindowPos(window, nullptr, 0, 0, static_cast<int>(rect.right - rect.left), dropped,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (const HWND edit = edit_of(window)) SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
}

void create(HWND window, const CREATESTRUCTW& create) {
    with_combo(window, [&](ComboData& data, Window&) { return data.dropped_height = create.cy; });
    if (editable(window))
        CreateWindowExW(0, u"Edit", create.lpszName, WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0,
                        std::max(0, create.cx - button_width), default_field_height, window,
                        reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(COMBO_EDIT_ID)),
                        create.hInstance, nullptr);
    fit_field(window);
}

// The edit child's changes: the combo's text follows, and a user's edit is
// told to the parent.
void edit_changed(HWND window, WORD code) {
    const HWND edit = edit_of(window);
    if (!edit) return;
    const std::u16string text = text_of(edit);
    bool from_program = false;
    with_combo(window, [&](ComboData& data, Window& w) {
        w.text = text;
        from_program = data.setting_text;
        return 0;
    });
    if (!from_program) notify_command(window, code == EN_UPDATE ? CBN_EDITUPDATE : CBN_EDITCHANGE);
}

LRESULT select(HWND window, LONG_PTR index) {
    const LRESULT result = with_combo(window, [&](ComboData& data, Window&) -> LRESULT {
        data.list.selected = data.list.valid(index) ? static_cast<int>(index) : -1;
        return data.list.valid(index) ? index : CB_ERR;
    });
    show_selection(window);
    return result;
}

LRESULT user_action(HWND window, WPARAM action, LPARAM index) {
    const bool valid = with_combo(window, [&](ComboData& data, Window&) -> LRESULT {
                           return data.list.valid(index);
                       }) == TRUE;
    if (!valid || (action != user_select && action != user_double_click)) return FALSE;
    select(window, index);
    notify_command(window, CBN_SELCHANGE);
    if (action == user_double_click) notify_command(window, CBN_DBLCLK);
    return TRUE;
}

// The rows the dropped list shows: the items that fit in the height the
// combo was made with below its field, at least one.
int list_rows(const ComboData& data, const LOGFONTW& font) {
    const int room = std::max(1, (data.dropped_height - data.field_height - 2) / row_height(font));
    return std::clamp(data.list.count(), 1, room);
}

// Scrolls the dropped list so that the marked item shows.
void show_hot(ComboData& data, const LOGFONTW& font) {
    const int rows = list_rows(data, font);
    if (data.hot >= 0 && data.hot < data.top) data.top = data.hot;
    if (data.hot >= data.top + rows) data.top = data.hot - rows + 1;
    data.top = std::clamp(data.top, 0, std::max(0, data.list.count() - rows));
}

// The dropped list's window below the field, shown without taking the
// activation or the focus, in the font the combo is drawn in.
void open_popup(HWND window) {
    RECT field{};
    GetWindowRect(window, &field);
    int height = 0;
    HGDIOBJ font = nullptr;
    const bool dropped = with_combo(window, [&](ComboData& data, Window& w) -> LRESULT {
        const LOGFONTW drawn = font_for(w);
        show_hot(data, drawn);
        height = list_rows(data, drawn) * row_height(drawn) + 2;
        for (const Window* at = &w; at && !font; at = (at->style & WS_CHILD) ? find(at->parent) : nullptr)
            font = at->font;
        return data.dropped && !data.popup;
    }) == TRUE;
    if (!dropped) return;
    const HWND popup = CreateWindowExW(0, u"ComboLBox", u"", WS_POPUP | WS_BORDER, static_cast<int>(field.left),
                                       static_cast<int>(field.bottom), static_cast<int>(field.right - field.left),
                                       height, window, nullptr, nullptr, window);
    if (!popup) return;
    SendMessageW(popup, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    with_combo(window, [&](ComboData& data, Window&) { return reinterpret_cast<LRESULT>(data.popup = popup); });
    ShowWindow(popup, SW_SHOWNA);
}

void drop_down(HWND window) {
    const bool opened = with_combo(window, [&](ComboData& data, Window&) -> LRESULT {
        if (data.dropped) return FALSE;
        data.dropped = true;
        data.hot = data.list.selected;
        data.top = 0;
        return TRUE;
    }) == TRUE;
    if (!opened) return;
    notify_command(window, CBN_DROPDOWN);  // the parent may fill the list now
    if (ui::screen_running()) open_popup(window);
}

void close_up(HWND window) {
    // The popup comes back as the result (CB_ERR: not dropped, or no combo).
    const LRESULT taken = with_combo(window, [](ComboData& data, Window&) -> LRESULT {
        if (!data.dropped) return CB_ERR;
        data.dropped = false;
        return reinterpret_cast<LRESULT>(std::exchange(data.popup, nullptr));
    });
    if (taken == CB_ERR) return;
    const HWND popup = reinterpret_cast<HWND>(taken);
    if (popup && IsWindow(popup)) DestroyWindow(popup);
    notify_command(window, CBN_CLOSEUP);
}

// The user's choice from the dropped list: selected, the list closed, then
// the change told.
void choose(HWND window, int index) {
    const bool changed = with_combo(window, [&](ComboData& data, Window&) -> LRESULT {
        return data.list.valid(index) && index != data.list.selected;
    }) == TRUE;
    if (changed) select(window, index);
    close_up(window);
    if (changed) notify_command(window, CBN_SELCHANGE);
}

bool dropped(HWND window) {
    return with_combo(window, [](ComboData& data, Window&) -> LRESULT { return data.dropped; }) == TRUE;
}

int hot_item(HWND window) {
    return static_cast<int>(with_combo(window, [](ComboData& data, Window&) -> LRESULT { return data.hot; }));
}

// Up and Down: the next item, marked in the dropped list, else selected.
void step(HWND window, int by) {
    int next = -1;
    const bool open = with_combo(window, [&](ComboData& data, Window& w) -> LRESULT {
        const int from = data.dropped ? data.hot : data.list.selected;
        next = from < 0 ? 0 : std::clamp(from + by, 0, std::max(0, data.list.count() - 1));
        if (data.dropped && data.list.valid(next)) {
            data.hot = next;
            show_hot(data, font_for(w));
        }
        return data.dropped;
    }) == TRUE;
    if (open || next == static_cast<int>(SendMessageW(window, CB_GETCURSEL, 0, 0))) return;
    if (select(window, next) != CB_ERR) notify_command(window, CBN_SELCHANGE);
}

HWND combo_of_popup(HWND popup) {
    return reinterpret_cast<HWND>(
        with_control<DropListData>(popup, LRESULT{0}, [](DropListData& data, Window&) {
            return reinterpret_cast<LRESULT>(data.combo);
        }));
}

LRESULT list_message(HWND window, UINT message, LONG_PTR index, LPARAM lparam) {
    const std::u16string text = message == CB_ADDSTRING || message == CB_INSERTSTRING ||
                                        message == CB_FINDSTRING || message == CB_FINDSTRINGEXACT ||
                                        message == CB_SELECTSTRING
                                    ? text_or_empty(reinterpret_cast<LPCWSTR>(lparam))
                                    : std::u16string();
    return with_combo(window, [&](ComboData& data, Window& w) -> LRESULT {
        ItemList& list = data.list;
        switch (message) {
        case CB_ADDSTRING: return list.add(text, (w.style & CBS_SORT) != 0);
        case CB_INSERTSTRING: return list.insert(index, text);
        case CB_DELETESTRING: return list.remove(index);
        case CB_RESETCONTENT: list.reset(); return CB_OKAY;
        case CB_GETCOUNT: return list.count();
        case CB_GETCURSEL: return list.selected;
        case CB_GETLBTEXT: return list.copy_text(index, reinterpret_cast<LPWSTR>(lparam));
        case CB_GETLBTEXTLEN: return list.copy_text(index, nullptr);
        case CB_FINDSTRING:
        case CB_SELECTSTRING: return list.find(index, text, false);
        case CB_FINDSTRINGEXACT: return list.find(index, text, true);
        case CB_GETITEMDATA:
            return list.valid(index) ? list.items[static_cast<std::size_t>(index)].data : CB_ERR;
        case CB_SETITEMDATA:
            if (!list.valid(index)) return CB_ERR;
            list.items[static_cast<std::size_t>(index)].data = lparam;
            return TRUE;
        default: return CB_ERR;
        }
    });
}

}  // namespace

LRESULT combo_box_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const auto index = static_cast<LONG_PTR>(static_cast<INT>(wparam));
    switch (message) {
    case WM_CREATE: create(window, *reinterpret_cast<const CREATESTRUCTW*>(lparam)); return 0;
    case WM_SIZE: fit_field(window); return 0;
    case WM_SETFONT:
        DefWindowProcW(window, message, wparam, lparam);
        set_font(window, reinterpret_cast<HGDIOBJ>(wparam));
        return 0;
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS | combo_dialog_code(window, lparam);
    case WM_SETTEXT:
        if (const HWND edit = edit_of(window)) {
            with_combo(window, [](ComboData& data, Window&) { return data.setting_text = true; });
            const LRESULT result = SendMessageW(edit, WM_SETTEXT, wparam, lparam);
            with_combo(window, [](ComboData& data, Window&) { return data.setting_text = false; });
            return result;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    case WM_COMMAND:
        if (LOWORD(static_cast<DWORD>(wparam)) == COMBO_EDIT_ID &&
            (HIWORD(static_cast<DWORD>(wparam)) == EN_UPDATE ||
             HIWORD(static_cast<DWORD>(wparam)) == EN_CHANGE))
            edit_changed(window, HIWORD(static_cast<DWORD>(wparam)));
        return 0;
    case CB_SETCURSEL: return select(window, index);
    case CB_SELECTSTRING: {
        const LRESULT found = list_message(window, message, index, lparam);
        if (found != CB_ERR) select(window, found);
        return found;
    }
    case CB_LIMITTEXT:
    case CB_GETEDITSEL:
    case CB_SETEDITSEL: {
        const HWND edit = edit_of(window);
        if (!edit) return CB_ERR;
        if (message == CB_LIMITTEXT) {
            SendMessageW(edit, EM_LIMITTEXT, wparam, 0);
            return TRUE;
        }
        if (message == CB_GETEDITSEL) return SendMessageW(edit, EM_GETSEL, wparam, lparam);
        const auto packed = static_cast<DWORD>(lparam);
        SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(static_cast<SHORT>(LOWORD(packed))),
                     static_cast<LPARAM>(static_cast<SHORT>(HIWORD(packed))));
        return TRUE;
    }
    case CB_GETDROPPEDCONTROLRECT: {
        auto* rect = reinterpret_cast<RECT*>(lparam);
        if (!rect || !GetWindowRect(window, rect)) return CB_ERR;
        rect->bottom = rect->top + with_combo(window, [](ComboData& data, Window&) {
                           return data.dropped_height;
                       });
        return TRUE;
    }
    case CB_SHOWDROPDOWN:
        if (wparam)
            drop_down(window);
        else
            close_up(window);
        return TRUE;
    case CB_GETDROPPEDSTATE: return dropped(window);
    case WM_VX_USER_ACTION: return user_action(window, wparam, lparam);
    case WM_LBUTTONDOWN:
        // On the field of a drop-down list or on the button (an editable
        // combo's edit covers the rest).
        SetFocus(editable(window) ? edit_of(window) : window);
        if (dropped(window))
            close_up(window);
        else
            drop_down(window);
        return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        if (combo_list_key(window, message, wparam)) return 0;
        return DefWindowProcW(window, message, wparam, lparam);
    case WM_KILLFOCUS: close_up(window); return 0;
    case WM_DESTROY: {
        const HWND popup = reinterpret_cast<HWND>(with_combo(window, [](ComboData& data, Window&) {
            return reinterpret_cast<LRESULT>(std::exchange(data.popup, nullptr));
        }));
        if (popup && IsWindow(popup)) DestroyWindow(popup);
        return 0;
    }
    default:
        if (message >= CB_ADDSTRING && message <= CB_FINDSTRINGEXACT)
            return list_message(window, message, index, lparam);
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

bool combo_list_key(HWND window, UINT message, WPARAM key) {
    if ((message == WM_KEYDOWN && key == VK_F4) || (message == WM_SYSKEYDOWN && (key == VK_DOWN || key == VK_UP))) {
        if (dropped(window))
            choose(window, hot_item(window));
        else
            drop_down(window);
        return true;
    }
    if (message != WM_KEYDOWN) return false;
    if (key == VK_DOWN || key == VK_UP) {
        step(window, key == VK_DOWN ? 1 : -1);
        return true;
    }
    if (!dropped(window) || (key != VK_RETURN && key != VK_ESCAPE)) return false;
    if (key == VK_RETURN)
        choose(window, hot_item(window));
    else
        close_up(window);
    return true;
}

LRESULT combo_dialog_code(HWND window, LPARAM message) {
    const auto* msg = reinterpret_cast<const MSG*>(message);
    const bool list_key = msg && msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE);
    return list_key && dropped(window) ? DLGC_WANTALLKEYS : 0;
}

HWND combo_of_edit(HWND edit) {
    if (GetDlgCtrlID(edit) != COMBO_EDIT_ID) return nullptr;
    Lock lock(ui_mutex());
    const Window* w = find(edit);
    const Window* parent = w && (w->style & WS_CHILD) ? find(w->parent) : nullptr;
    return parent && win32::equals_ignore_case(parent->window_class->name, u"ComboBox") ? parent->handle : nullptr;
}

LRESULT combo_list_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        with_control<DropListData>(window, LRESULT{0}, [&](DropListData& data, Window&) {
            data.combo = static_cast<HWND>(create->lpCreateParams);
            return LRESULT{0};
        });
        return 0;
    }
    case WM_LBUTTONDOWN: {
        const HWND combo = combo_of_popup(window);
        const MousePoint point = mouse_point(window, lparam);
        if (point.y < 1 || point.y >= point.height - 1) return 0;  // the border
        const int row = (point.y - 1) / row_height(point.font);
        const int top = static_cast<int>(with_combo(combo, [](ComboData& data, Window&) -> LRESULT { return data.top; }));
        choose(combo, top + row);
        return 0;
    }
    case WM_CANCELMODE: close_up(combo_of_popup(window)); return 0;
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace ui::detail
