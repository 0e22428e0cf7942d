// The combo box: an item list with a selection field. A drop-down list shows
// its selected item as its text; an editable one keeps the text in an edit
// child and tells its parent of the user's edits (CBN_EDITUPDATE,
// CBN_EDITCHANGE). The window is as high as the field; the height it was
// made or moved with is that of the dropped-down list.

#include <algorithm>

#include "control_state.h"

namespace ui::detail {

namespace {

constexpr int default_field_height = 21;  // MS Shell Dlg 8's cell and the field's margins
constexpr int button_width = 18;

struct ComboData final : ControlData {
    ItemList list;
    int dropped_height = 0;
    int field_height = default_field_height;
    bool dropped = false;
    bool setting_text = false;  // the edit's changes come from the program
    std::u16string describe(const Window&) const override { return list.describe(); }
    void view(const Window& w, ControlView& out) const override {
        for (const ListItem& item : list.items) out.items.push_back(item.text);
        out.selected = list.selected;
        out.editable = (w.style & 0x3) != CBS_DROPDOWNLIST;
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
    const int length = GetWindowTextLengthW(edit);
    std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(edit, text.data(), length + 1)));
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
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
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
    case CB_SHOWDROPDOWN: {
        const bool was = with_combo(window, [&](ComboData& data, Window&) -> LRESULT {
                             const bool previous = data.dropped;
                             data.dropped = wparam != 0;
                             return previous;
                         }) == TRUE;
        if (was != (wparam != 0)) notify_command(window, wparam ? CBN_DROPDOWN : CBN_CLOSEUP);
        return TRUE;
    }
    case CB_GETDROPPEDSTATE:
        return with_combo(window, [](ComboData& data, Window&) -> LRESULT { return data.dropped; });
    case WM_VX_USER_ACTION: return user_action(window, wparam, lparam);
    case WM_LBUTTONDOWN: SetFocus(editable(window) ? edit_of(window) : window); return 0;
    default:
        if (message >= CB_ADDSTRING && message <= CB_FINDSTRINGEXACT)
            return list_message(window, message, index, lparam);
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace ui::detail
