// The list box and the item list it shares with the combo box.

#include <algorithm>

#include "control_state.h"

namespace ui::detail {

// Keeps a list of texts with one number of data each and at most one selected index, and answers
// the list box messages from it. ItemList does the work and knows nothing of windows; its methods
// move the selection along when items shift. The window procedure decodes each message and reaches
// the list through with_list, while clicks and simulated user actions both go through user_action.
// Only that path notifies the parent; selecting by LB_SETCURSEL stays silent.
int ItemList::add(std::u16string text, bool sorted) {
    auto at = items.end();
    if (sorted)
        at = std::upper_bound(items.begin(), items.end(), text,
                              [](const std::u16string& t, const ListItem& item) {
                                  // The search finds the first item greater than the text, so a
                                  // duplicate lands after its equals. It relies on the items
                                  // already being in this order.
                                  return compare_items(t, item.text) < 0;
                              });
    // The index is taken before the insertion, which makes the iterator invalid.
    const int index = static_cast<int>(at - items.begin());
    items.insert(at, ListItem{std::move(text), 0});
    // The selection stays on the same item: with 2 selected, adding at 1 makes it 3. No selection
    // is -1, which is below any index and so stays.
    if (selected >= index) ++selected;
    return index;
}

// An index of -1 appends, and one equal to the count does too. The position is taken as given,
// even in a sorted list box.
int ItemList::insert(LONG_PTR index, std::u16string text) {
    if (index == -1) index = count();
    if (index < 0 || index > count()) return -1;
    items.insert(items.begin() + index, ListItem{std::move(text), 0});
    if (selected >= index) ++selected;
    return static_cast<int>(index);
}

// Returns how many items are left, or -1 for a bad index. Removing the selected item clears the
// selection; removing one before it moves the selection down by one.
int ItemList::remove(LONG_PTR index) {
    if (!valid(index)) return -1;
    items.erase(items.begin() + index);
    if (selected == index)
        selected = -1;
    else if (selected > index)
        --selected;
    return count();
}

void ItemList::reset() {
    items.clear();
    selected = -1;
}

// Starts behind `after` and wraps round, so that item itself is tried last: with three items and
// `after` 1 the order is 2, 0, 1. An invalid `after` starts at 0, and an empty list never reaches
// the modulo.
int ItemList::find(LONG_PTR after, std::u16string_view text, bool exact) const {
    const int n = count();
    const int first = valid(after) ? static_cast<int>(after) + 1 : 0;
    for (int step = 0; step < n; ++step) {
        const int index = (first + step) % n;
        const std::u16string& item = items[static_cast<std::size_t>(index)].text;
        if (exact ? compare_items(item, text) == 0 : starts_with_ignore_case(item, text))
            return index;
    }
    return -1;
}

// The buffer must hold the text and its terminator, since the message carries no size to check
// against. The result leaves the terminator out.
LRESULT ItemList::copy_text(LONG_PTR index, LPWSTR buffer) const {
    if (!valid(index)) return -1;
    const std::u16string& text = items[static_cast<std::size_t>(index)].text;
    if (buffer) ui::detail::copy_text(text, buffer, static_cast<int>(text.size()) + 1);
    return static_cast<LRESULT>(text.size());
}

std::u16string ItemList::describe() const {
    std::u16string text = u"items [";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) text += u", ";
        text += quoted(items[i].text);
        if (static_cast<int>(i) == selected) text += u"*";
    }
    return text + u"]";
}

namespace {

struct ListBoxData final : ControlData {
    ItemList list;
    std::u16string describe(const Window&) const override { return list.describe(); }
    void view(const Window&, ControlView& out) const override {
        for (const ListItem& item : list.items) out.items.push_back(item.text);
        out.selected = list.selected;
    }
};

// ItemList reports failure as -1, which equals LB_ERR, so its results can go back to the caller
// unchanged.
template <class F>
LRESULT with_list(HWND window, F use) {
    return with_control<ListBoxData>(window, LB_ERR,
                                     [&](ListBoxData& data, Window& w) -> LRESULT {
                                         return use(data.list, w);
                                     });
}

LPCWSTR text_argument(LPARAM lparam) { return reinterpret_cast<LPCWSTR>(lparam); }

LRESULT user_action(HWND window, WPARAM action, LPARAM index) {
    const bool notify = (style_of(window) & LBS_NOTIFY) != 0;
    if (action == user_select) {
        // Comparing with TRUE turns away both a bad index (FALSE) and a failed with_list (LB_ERR).
        if (with_list(window, [&](ItemList& list, Window&) -> LRESULT {
                if (!list.valid(index)) return FALSE;
                list.selected = static_cast<int>(index);
                return TRUE;
            }) != TRUE)
            return FALSE;
        // Sent after with_list has returned, so a parent that asks for the selection in its
        // handler gets the new one.
        if (notify) notify_command(window, LBN_SELCHANGE);
        return TRUE;
    }
    if (action == user_double_click) {
        // A double click selects first, so a parent that wants notifications gets LBN_SELCHANGE
        // before LBN_DBLCLK.
        if (SendMessageW(window, WM_VX_USER_ACTION, user_select, index) != TRUE) return FALSE;
        if (notify) notify_command(window, LBN_DBLCLK);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

LRESULT list_box_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Going through INT keeps the sign: a wparam of 0xFFFFFFFF becomes -1 in 64-bit code too.
    const auto index = static_cast<LONG_PTR>(static_cast<INT>(wparam));
    switch (message) {
    case WM_CREATE: with_list(window, [](ItemList&, Window&) { return 0; }); return 0;
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_LBUTTONDOWN: {
        SetFocus(window);
        const MousePoint point = mouse_point(window, lparam);
        constexpr int edge = 2;  // the sunken edge the rows are drawn inside
        // With rows 16 high, y = 40 gives (40 - 2) / 16 = row 2. Points above the edge are skipped
        // because the division would round them to row 0; a row past the last item is refused by
        // user_action.
        if (point.y >= edge) user_action(window, user_select, (point.y - edge) / row_height(point.font));
        return 0;
    }
    case LB_ADDSTRING:
        return with_list(window, [&](ItemList& list, Window& w) {
            return list.add(text_or_empty(text_argument(lparam)), (w.style & LBS_SORT) != 0);
        });
    case LB_INSERTSTRING:
        return with_list(window, [&](ItemList& list, Window&) {
            return list.insert(index, text_or_empty(text_argument(lparam)));
        });
    case LB_DELETESTRING:
        return with_list(window, [&](ItemList& list, Window&) { return list.remove(index); });
    case LB_RESETCONTENT:
        return with_list(window, [](ItemList& list, Window&) { list.reset(); return 0; });
    case LB_GETCOUNT: return with_list(window, [](ItemList& list, Window&) { return list.count(); });
    case LB_SETCURSEL:
        return with_list(window, [&](ItemList& list, Window&) -> LRESULT {
            // Any invalid index, -1 included, clears the selection and returns LB_ERR, even when
            // clearing was what the caller wanted.
            list.selected = list.valid(index) ? static_cast<int>(index) : -1;
            return list.valid(index) ? index : LB_ERR;
        });
    case LB_GETCURSEL:
        return with_list(window, [](ItemList& list, Window&) { return list.selected; });
    case LB_GETTEXT:
        return with_list(window, [&](ItemList& list, Window&) {
            return list.copy_text(index, reinterpret_cast<LPWSTR>(lparam));
        });
    case LB_GETTEXTLEN:
        return with_list(window, [&](ItemList& list, Window&) {
            return list.copy_text(index, nullptr);
        });
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT:
        // Here the index is the item to search behind, so -1 searches from the top.
        return with_list(window, [&](ItemList& list, Window&) {
            return list.find(index, text_or_empty(text_argument(lparam)),
                             message == LB_FINDSTRINGEXACT);
        });
    case LB_GETITEMDATA:
        return with_list(window, [&](ItemList& list, Window&) -> LRESULT {
            // Data that was set to -1 reads back the same as LB_ERR.
            return list.valid(index) ? list.items[static_cast<std::size_t>(index)].data : LB_ERR;
        });
    case LB_SETITEMDATA:
        return with_list(window, [&](ItemList& list, Window&) -> LRESULT {
            if (!list.valid(index)) return LB_ERR;
            list.items[static_cast<std::size_t>(index)].data = lparam;
            return TRUE;
        });
    case WM_VX_USER_ACTION: return user_action(window, wparam, lparam);
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace ui::detail
