// The list view: columns, items with sub-item texts, images, data and
// states, the extended styles, and the notifications of state and column
// changes (sent once the change is in place, outside the window lock).

#include <algorithm>

#include "control_state.h"

namespace ui::detail {

namespace {

// State image 1 is the empty box and 2 the ticked one, kept in bits 12 to 15 of an item's state,
// so they are 0x1000 and 0x2000. Compare them after masking with LVIS_STATEIMAGEMASK, since the
// selected and focused bits share the same word.
constexpr UINT unchecked = INDEXTOSTATEIMAGEMASK(1);
constexpr UINT checked = INDEXTOSTATEIMAGEMASK(2);

// The width is in pixels and is kept at 0 or more by the code that sets it.
struct Column {
    std::u16string text;
    int width = 0;
    int format = LVCFMT_LEFT;
};

struct Item {
    // The braces make one empty string, as 1 cannot turn into a text, so texts[0] exists from the
    // start and is used without a check. Further entries appear when a sub-item's text is set;
    // readers treat a missing one as empty.
    std::vector<std::u16string> texts{1};  // by sub-item
    int image = 0;
    LPARAM data = 0;
    UINT state = 0;
};

// A copy of what a notification needs, so that the parent can be told after the lock is gone
// without touching the item again.
struct StateChange {
    int index;
    UINT old_state, new_state;
    LPARAM data;
};

struct ListViewData final : ControlData {
    std::vector<Column> columns;
    std::vector<Item> items;
    DWORD ex_style = 0;
    // Indexed by LVSIL_NORMAL, LVSIL_SMALL and LVSIL_STATE. These are bare handles that the list
    // view does not destroy.
    HIMAGELIST images[3] = {};

    // The sign is tested before the cast, as a negative index would otherwise become a huge
    // unsigned one.
    bool valid(LONG_PTR index) const {
        return index >= 0 && static_cast<std::size_t>(index) < items.size();
    }
    // Does no check of its own: callers test valid() first or take the index from a loop over the
    // items.
    Item& at(LONG_PTR index) { return items[static_cast<std::size_t>(index)]; }

    // Sets the masked bits of one item's state; a selected item of a
    // single-selection list, or a focused one, takes the bit from the others.
    void set_state(const Window& w, LONG_PTR index, UINT state, UINT mask,
                   std::vector<StateChange>& changes) {
        // Records the old state before overwriting it, and records nothing when the state stays
        // the same, so setting a bit twice gives one notification.
        const auto change = [&](std::size_t i, UINT new_state) {
            Item& item = items[i];
            if (item.state == new_state) return;
            changes.push_back({static_cast<int>(i), item.state, new_state, item.data});
            item.state = new_state;
        };
        // Bits to take from the other rows, and only bits being switched on. Setting both selected
        // and focused takes both in a single-selection list, but the focus alone in a
        // multiple-selection one; clearing bits takes nothing.
        const UINT taken = ((w.style & LVS_SINGLESEL) && (mask & state & LVIS_SELECTED) ? LVIS_SELECTED : 0) |
                           (mask & state & LVIS_FOCUSED);
        // The other rows give their bits up before the target gains them, which fixes the order of
        // the notifications.
        if (taken)
            for (std::size_t i = 0; i < items.size(); ++i)
                if (static_cast<LONG_PTR>(i) != index && (items[i].state & taken))
                    change(i, items[i].state & ~taken);
        // Bits outside the mask survive: state 0x1003 with a request of 0 under mask LVIS_SELECTED
        // (2) gives 0x1001.
        change(static_cast<std::size_t>(index), (at(index).state & ~mask) | (state & mask));
    }

    // Writes sub-item texts separated by bars, followed by the row's states. A check is mentioned
    // only while the check box style is on.
    std::u16string describe(const Window&) const override {
        std::u16string text = u"columns [";
        for (std::size_t i = 0; i < columns.size(); ++i)
            text += (i ? u", " : u"") + quoted(columns[i].text) + u" " + number_text(columns[i].width);
        text += u"] rows [";
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Item& item = items[i];
            text += i ? u"; " : u"";
            for (std::size_t s = 0; s < item.texts.size(); ++s)
                text += (s ? u" | " : u"") + quoted(item.texts[s]);
            if (item.state & LVIS_SELECTED) text += u" selected";
            if (item.state & LVIS_FOCUSED) text += u" focused";
            if ((ex_style & LVS_EX_CHECKBOXES) && (item.state & LVIS_STATEIMAGEMASK) == checked)
                text += u" checked";
        }
        return text + u"]";
    }
    void view(const Window&, ControlView& out) const override {
        for (const Column& column : columns) out.columns.push_back({column.text, column.width, column.format});
        out.check_boxes = (ex_style & LVS_EX_CHECKBOXES) != 0;
        out.images = images[LVSIL_SMALL] != nullptr || images[LVSIL_NORMAL] != nullptr;
        // The small images win over the normal ones when both are set. With neither, a row still
        // carries its image index but an empty picture.
        const HIMAGELIST shown = images[LVSIL_SMALL] ? images[LVSIL_SMALL] : images[LVSIL_NORMAL];
        for (const Item& item : items)
            out.rows.push_back({item.texts, item.image, (item.state & LVIS_SELECTED) != 0,
                                (item.state & LVIS_STATEIMAGEMASK) == checked,
                                shown ? image_list_picture(shown, item.image) : std::vector<BYTE>()});
    }
};

template <class F>
LRESULT with_list(HWND window, F use) {
    // Gives the callback the list's data under the window lock, with 0 as the fallback result.
    // Callbacks here send no messages: whatever must be sent is done before or after the call.
    return with_control<ListViewData>(window, LRESULT{0},
                                      [&](ListViewData& data, Window& w) -> LRESULT {
                                          return use(data, w);
                                      });
}

// Sends one notification for each change in the order recorded. Call it after with_list has
// returned, so a parent that sends messages back to the list does not meet its lock.
void notify_changes(HWND window, const std::vector<StateChange>& changes) {
    for (const StateChange& change : changes) {
        NMLISTVIEW info{};
        info.iItem = change.index;
        info.uNewState = change.new_state;
        info.uOldState = change.old_state;
        info.uChanged = LVIF_STATE;
        info.lParam = change.data;
        notify_parent(window, info.hdr, LVN_ITEMCHANGED);
    }
}

// Sets states under the lock, then tells the parent.
template <class F>
LRESULT change_states(HWND window, F change) {
    // Lives outside the callback so that the recorded changes are still there once the lock is
    // released.
    std::vector<StateChange> changes;
    const LRESULT result = with_list(window, [&](ListViewData& data, Window& w) {
        return change(data, w, changes);
    });
    notify_changes(window, changes);
    return result;
}

// Asks the window for its font by message, so it has to run outside the lock. Without a font, or
// if its description cannot be read, 6 pixels are assumed.
int average_char_width(HWND window) {
    LOGFONTW font{};
    const auto handle = reinterpret_cast<HGDIOBJ>(SendMessageW(window, WM_GETFONT, 0, 0));
    if (handle && GetObjectW(handle, sizeof font, &font)) return ui::font_metrics(font).tmAveCharWidth;
    return 6;
}

LRESULT set_column_width(HWND window, LONG_PTR column, int width) {
    // The two autosize requests are negative widths, so an ordinary width skips the font query. It
    // is measured here, ahead of the lock.
    const int char_width = width < 0 ? average_char_width(window) : 0;
    const LRESULT done = with_list(window, [&](ListViewData& data, Window&) -> LRESULT {
        if (column < 0 || static_cast<std::size_t>(column) >= data.columns.size()) return FALSE;
        // Estimates by character count, not by measuring each text. With a longest text of 5
        // characters and an average width of 6, the column becomes 5 * 6 + 12 = 42 pixels. The
        // header's own text counts only for LVSCW_AUTOSIZE_USEHEADER, and rows without this
        // sub-item are passed over.
        if (width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER) {
            std::size_t longest = width == LVSCW_AUTOSIZE_USEHEADER
                                      ? data.columns[static_cast<std::size_t>(column)].text.size()
                                      : 0;
            for (const Item& item : data.items)
                if (static_cast<std::size_t>(column) < item.texts.size())
                    longest = std::max(longest, item.texts[static_cast<std::size_t>(column)].size());
            width = static_cast<int>(longest) * char_width + 12;
        }
        // A negative width that is not an autosize request ends up as 0.
        data.columns[static_cast<std::size_t>(column)].width = std::max(width, 0);
        return TRUE;
    });
    // A missing column leaves here, so the parent hears nothing of a refused change.
    if (!done) return FALSE;
    HDITEMW header_item{};
    header_item.mask = HDI_WIDTH;
    // The callback holds width by reference and has replaced an autosize request by the computed
    // pixels, so the parent is told the final width and not -1 or -2.
    header_item.cxy = std::max(width, 0);
    NMHEADERW info{};
    info.iItem = static_cast<int>(column);
    info.pitem = &header_item;
    notify_parent(window, info.hdr, HDN_ITEMCHANGED);
    return TRUE;
}

// Answers the index where the row landed, which may differ from the one asked for, or -1 for a
// missing request, a sub-item or a negative position. Sub-item texts are added later through
// set_item.
LRESULT insert_item(HWND window, const LVITEMW* request) {
    if (!request || request->iSubItem != 0 || request->iItem < 0) return -1;
    std::vector<StateChange> changes;
    const LRESULT index = with_list(window, [&](ListViewData& data, Window& w) -> LRESULT {
        Item item;
        // Fields whose mask bit is missing keep the defaults of a new Item: an empty text, image 0
        // and data 0.
        if (request->mask & LVIF_TEXT) item.texts[0] = text_or_empty(request->pszText);
        if (request->mask & LVIF_IMAGE) item.image = request->iImage;
        if (request->mask & LVIF_PARAM) item.data = request->lParam;
        // A row added while check boxes are on needs an unchecked box at once, because
        // set_extended_style gives boxes only to rows that exist when the style changes.
        if (data.ex_style & LVS_EX_CHECKBOXES) item.state = unchecked;
        // Cuts the position to the row count: 99 with two rows gives 2, the end. The conversion to
        // unsigned relies on the test for a negative iItem above.
        auto at = data.items.begin() + std::min<std::size_t>(request->iItem, data.items.size());
        // The sort style overrides that position. upper_bound finds the first row that sorts after
        // the new one, so equal texts keep their order of insertion, and "A" put into b, c goes to
        // 0. The binary search relies on the rows being in this order already.
        if (w.style & LVS_SORTASCENDING)
            at = std::upper_bound(data.items.begin(), data.items.end(), item,
                                  [](const Item& a, const Item& b) {
                                      return compare_items(a.texts[0], b.texts[0]) < 0;
                                  });
        const auto placed = data.items.insert(at, std::move(item));  // before begin(): it may move
        const LONG_PTR inserted = placed - data.items.begin();
        // Applied once the row is in place, so that indexes recorded for other rows already count
        // it: a selected row inserted at 0 of a single-selection list reports the old selected row
        // 0 as row 1.
        if (request->mask & LVIF_STATE)
            data.set_state(w, inserted, request->state, request->stateMask, changes);
        return inserted;
    });
    // An insert tells no change of its own item's state, only of those it took a bit from.
    std::erase_if(changes, [&](const StateChange& c) { return c.index == index; });
    notify_changes(window, changes);
    return index;
}

LRESULT set_item(HWND window, const LVITEMW* request) {
    if (!request) return FALSE;
    return change_states(window, [&](ListViewData& data, Window& w,
                                     std::vector<StateChange>& changes) -> LRESULT {
        // The row and the sub-item are checked before anything is written, so a refused request
        // leaves the item untouched.
        if (!data.valid(request->iItem) || request->iSubItem < 0) return FALSE;
        Item& item = data.at(request->iItem);
        if (request->mask & LVIF_TEXT) {
            const auto sub = static_cast<std::size_t>(request->iSubItem);
            // Grows the row to reach the sub-item: setting 3 on a row with one text makes four,
            // with 1 and 2 empty.
            if (item.texts.size() <= sub) item.texts.resize(sub + 1);
            item.texts[sub] = text_or_empty(request->pszText);
        }
        // Image, data and state belong to the whole row, so with a sub-item they are ignored, and
        // the call still succeeds.
        if (request->iSubItem != 0) return TRUE;
        if (request->mask & LVIF_IMAGE) item.image = request->iImage;
        if (request->mask & LVIF_PARAM) item.data = request->lParam;
        if (request->mask & LVIF_STATE)
            data.set_state(w, request->iItem, request->state, request->stateMask, changes);
        return TRUE;
    });
}

// Fills in just the fields named in the mask. A sub-item that was never set reads as empty text
// rather than failing, and the state is cut to stateMask, so a zero stateMask yields 0.
LRESULT get_item(HWND window, LVITEMW* request) {
    if (!request) return FALSE;
    return with_list(window, [&](ListViewData& data, Window&) -> LRESULT {
        if (!data.valid(request->iItem) || request->iSubItem < 0) return FALSE;
        Item& item = data.at(request->iItem);
        const auto sub = static_cast<std::size_t>(request->iSubItem);
        if (request->mask & LVIF_TEXT)
            ui::detail::copy_text(sub < item.texts.size() ? item.texts[sub] : std::u16string(),
                                  request->pszText, request->cchTextMax);
        if (request->mask & LVIF_IMAGE) request->iImage = item.image;
        if (request->mask & LVIF_PARAM) request->lParam = item.data;
        if (request->mask & LVIF_STATE) request->state = item.state & request->stateMask;
        return TRUE;
    });
}

LRESULT item_text(HWND window, LONG_PTR index, LVITEMW* request, bool set) {
    if (!request) return FALSE;
    if (set) {
        // The row comes from wParam, and the text messages do not use the request's own mask and
        // iItem. They are set on a copy, which leaves the caller's structure as it was.
        LVITEMW item = *request;
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(index);
        return set_item(window, &item);
    }
    // Answers what copy_text returns, or 0 for a bad row or sub-item, in which case the caller's
    // buffer is not written.
    return with_list(window, [&](ListViewData& data, Window&) -> LRESULT {
        const auto sub = static_cast<std::size_t>(request->iSubItem);
        if (!data.valid(index) || request->iSubItem < 0) return 0;
        const Item& item = data.at(index);
        return ui::detail::copy_text(sub < item.texts.size() ? item.texts[sub] : std::u16string(),
                                     request->pszText, request->cchTextMax);
    });
}

LRESULT set_item_state(HWND window, LONG_PTR index, const LVITEMW* request) {
    if (!request) return FALSE;
    return change_states(window, [&](ListViewData& data, Window& w,
                                     std::vector<StateChange>& changes) -> LRESULT {
        // An index of -1 means each row in turn. State 0 with mask LVIS_SELECTED thus clears the
        // whole selection, with one change for each row that had the bit.
        if (index == -1) {
            for (std::size_t i = 0; i < data.items.size(); ++i)
                data.set_state(w, static_cast<LONG_PTR>(i), request->state, request->stateMask,
                               changes);
            return TRUE;
        }
        if (!data.valid(index)) return FALSE;
        data.set_state(w, index, request->state, request->stateMask, changes);
        return TRUE;
    });
}

// Looks forward from the row after start, so -1 begins at row 0 and start itself is not
// considered. When both flags are given a row must have both bits; with neither, the next row
// matches. There is no wrapping: -1 means none is left.
LRESULT next_item(HWND window, LONG_PTR start, UINT flags) {
    return with_list(window, [&](ListViewData& data, Window&) -> LRESULT {
        UINT wanted = 0;
        if (flags & LVNI_SELECTED) wanted |= LVIS_SELECTED;
        if (flags & LVNI_FOCUSED) wanted |= LVIS_FOCUSED;
        for (LONG_PTR i = std::max<LONG_PTR>(start + 1, 0); data.valid(i); ++i)
            if ((data.at(i).state & wanted) == wanted) return i;
        return -1;
    });
}

LRESULT column(HWND window, UINT message, LONG_PTR index, LVCOLUMNW* request) {
    // Deleting needs no structure, so it alone may come with a null one. Inserting fails with -1
    // because 0 is a good index.
    if (!request && message != LVM_DELETECOLUMN) return message == LVM_INSERTCOLUMNW ? -1 : FALSE;
    return with_list(window, [&](ListViewData& data, Window&) -> LRESULT {
        // Worked out before any insertion, so it describes the old columns; the cases that change
        // or insert test the index again.
        const bool valid = index >= 0 && static_cast<std::size_t>(index) < data.columns.size();
        switch (message) {
        // Puts in an empty column and then falls through, so that the code for setting a column
        // fills it. Position 5 with one column becomes 1, and index is updated so that the rest
        // works on the new column.
        case LVM_INSERTCOLUMNW: {
            if (index < 0) return -1;
            const auto at = std::min<std::size_t>(index, data.columns.size());
            data.columns.insert(data.columns.begin() + static_cast<std::ptrdiff_t>(at), Column{});
            index = static_cast<LONG_PTR>(at);
            [[fallthrough]];
        }
        case LVM_SETCOLUMNW: {
            if (index < 0 || static_cast<std::size_t>(index) >= data.columns.size()) return FALSE;
            Column& c = data.columns[static_cast<std::size_t>(index)];
            if (request->mask & LVCF_TEXT) c.text = text_or_empty(request->pszText);
            if (request->mask & LVCF_WIDTH) c.width = std::max(request->cx, 0);
            if (request->mask & LVCF_FMT) c.format = request->fmt;
            // Shared by both messages: an insert answers the position used, a plain set answers
            // TRUE.
            return message == LVM_INSERTCOLUMNW ? index : TRUE;
        }
        case LVM_GETCOLUMNW: {
            if (!valid) return FALSE;
            const Column& c = data.columns[static_cast<std::size_t>(index)];
            if (request->mask & LVCF_TEXT)
                ui::detail::copy_text(c.text, request->pszText, request->cchTextMax);
            if (request->mask & LVCF_WIDTH) request->cx = c.width;
            if (request->mask & LVCF_FMT) request->fmt = c.format;
            if (request->mask & LVCF_SUBITEM) request->iSubItem = static_cast<int>(index);
            return TRUE;
        }
        default:  // LVM_DELETECOLUMN
            if (!valid) return FALSE;
            data.columns.erase(data.columns.begin() + index);
            return TRUE;
        }
    });
}

// Answers the style before the change. A zero mask means that the whole style is replaced;
// otherwise bits outside the mask stay.
LRESULT set_extended_style(HWND window, DWORD mask, DWORD style) {
    return with_list(window, [&](ListViewData& data, Window&) -> LRESULT {
        const DWORD previous = data.ex_style;
        if (!mask) mask = 0xFFFFFFFF;
        data.ex_style = (data.ex_style & ~mask) | (style & mask);
        const bool boxes = data.ex_style & LVS_EX_CHECKBOXES;
        // Touches the rows only when the check box style really flips, so setting another style
        // keeps the checks. Switching it on gives each row an empty box, switching it off removes
        // the state image; neither is told to the parent.
        if (boxes != ((previous & LVS_EX_CHECKBOXES) != 0))
            for (Item& item : data.items)
                item.state = (item.state & ~LVIS_STATEIMAGEMASK) | (boxes ? unchecked : 0);
        return static_cast<LRESULT>(previous);
    });
}

// A user's click on a row (select), double click, or click on its check box.
LRESULT user_action(HWND window, WPARAM action, LONG_PTR index) {
    // Clicking a check box changes that alone: the selection stays and no NM_CLICK follows. It
    // fails when the row does not exist or the list has no check boxes.
    if (action == user_check || action == user_uncheck) {
        return change_states(window, [&](ListViewData& data, Window& w,
                                         std::vector<StateChange>& changes) -> LRESULT {
            if (!data.valid(index) || !(data.ex_style & LVS_EX_CHECKBOXES)) return FALSE;
            data.set_state(w, index, action == user_check ? checked : unchecked,
                           LVIS_STATEIMAGEMASK, changes);
            return TRUE;
        });
    }
    const LRESULT selected = change_states(window, [&](ListViewData& data, Window& w,
                                                       std::vector<StateChange>& changes) -> LRESULT {
        if (!data.valid(index)) return FALSE;
        // A click leaves one row selected and focused: each other row loses
        // both bits in one change.
        constexpr UINT bits = LVIS_SELECTED | LVIS_FOCUSED;
        // set_state takes the selected bit from other rows only in a single-selection list, so a
        // plain click clears them here for the multiple-selection case as well. By the time the
        // clicked row is set, no other row has a bit left to give.
        for (std::size_t i = 0; i < data.items.size(); ++i)
            if (static_cast<LONG_PTR>(i) != index && (data.items[i].state & bits))
                data.set_state(w, static_cast<LONG_PTR>(i), 0, bits, changes);
        data.set_state(w, index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED,
                       changes);
        return TRUE;
    });
    // The click is told after the state changes and only for an existing row. Clicking a row that
    // is already the only one selected changes no state but still sends NM_CLICK.
    if (selected != TRUE) return FALSE;
    NMITEMACTIVATE info{};
    info.iItem = static_cast<int>(index);
    notify_parent(window, info.hdr, action == user_double_click ? NM_DBLCLK : NM_CLICK);
    return TRUE;
}

}  // namespace

LRESULT list_view_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Going through INT keeps the sign: a wParam of 0xFFFFFFFF becomes -1 in a 64-bit program too,
    // which set_item_state and next_item give a meaning of its own.
    const auto index = static_cast<LONG_PTR>(static_cast<INT>(wparam));
    switch (message) {
    case WM_CREATE: with_list(window, [](ListViewData&, Window&) { return 0; }); return 0;
    // Asks the dialog manager to leave arrow keys and characters to the list instead of using them
    // to move between controls.
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case LVM_INSERTCOLUMNW:
    case LVM_SETCOLUMNW:
    case LVM_GETCOLUMNW:
    case LVM_DELETECOLUMN:
        return column(window, message, index, reinterpret_cast<LVCOLUMNW*>(lparam));
    case LVM_GETCOLUMNWIDTH:
        return with_list(window, [&](ListViewData& data, Window&) -> LRESULT {
            return index >= 0 && static_cast<std::size_t>(index) < data.columns.size()
                       ? data.columns[static_cast<std::size_t>(index)].width
                       : 0;
        });
    case LVM_SETCOLUMNWIDTH: return set_column_width(window, index, static_cast<int>(lparam));
    case LVM_INSERTITEMW: return insert_item(window, reinterpret_cast<const LVITEMW*>(lparam));
    case LVM_SETITEMW: return set_item(window, reinterpret_cast<const LVITEMW*>(lparam));
    case LVM_GETITEMW: return get_item(window, reinterpret_cast<LVITEMW*>(lparam));
    case LVM_GETITEMTEXTW:
    case LVM_SETITEMTEXTW:
        return item_text(window, index, reinterpret_cast<LVITEMW*>(lparam),
                         message == LVM_SETITEMTEXTW);
    case LVM_SETITEMSTATE:
        return set_item_state(window, index, reinterpret_cast<const LVITEMW*>(lparam));
    case LVM_GETITEMSTATE:
        return with_list(window, [&](ListViewData& data, Window&) -> LRESULT {
            // lParam is the mask of wanted bits. A missing row answers 0, the same as a row with
            // none of them.
            return data.valid(index) ? data.at(index).state & static_cast<UINT>(lparam) : 0;
        });
    case LVM_GETNEXTITEM: return next_item(window, index, static_cast<UINT>(lparam));
    case LVM_GETITEMCOUNT:
        return with_list(window, [](ListViewData& data, Window&) -> LRESULT {
            return static_cast<LRESULT>(data.items.size());
        });
    case LVM_GETSELECTEDCOUNT:
        return with_list(window, [](ListViewData& data, Window&) -> LRESULT {
            return std::count_if(data.items.begin(), data.items.end(),
                                 [](const Item& item) { return item.state & LVIS_SELECTED; });
        });
    case LVM_DELETEITEM:
        return with_list(window, [&](ListViewData& data, Window&) -> LRESULT {
            if (!data.valid(index)) return FALSE;
            data.items.erase(data.items.begin() + index);
            return TRUE;
        });
    case LVM_DELETEALLITEMS:
        return with_list(window, [](ListViewData& data, Window&) -> LRESULT {
            data.items.clear();
            return TRUE;
        });
    case LVM_ENSUREVISIBLE:
        return with_list(window, [&](ListViewData& data, Window&) -> LRESULT {
            // Nothing is scrolled; the answer just says whether the row exists.
            return data.valid(index);
        });
    case LVM_SETIMAGELIST:
    case LVM_GETIMAGELIST:
        return with_list(window, [&](ListViewData& data, Window&) -> LRESULT {
            // Keeps the index within the three image lists. wParam is unsigned, so a negative
            // value passed in is caught as well.
            if (wparam > LVSIL_STATE) return 0;
            // Read before a set replaces it, so one path serves both messages: a get answers the
            // current list, a set the one it displaced, which remains the caller's to destroy.
            const HIMAGELIST previous = data.images[wparam];
            if (message == LVM_SETIMAGELIST) data.images[wparam] = reinterpret_cast<HIMAGELIST>(lparam);
            return reinterpret_cast<LRESULT>(previous);
        });
    case LVM_SETEXTENDEDLISTVIEWSTYLE:
        return set_extended_style(window, static_cast<DWORD>(wparam), static_cast<DWORD>(lparam));
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
        return with_list(window, [](ListViewData& data, Window&) -> LRESULT {
            return static_cast<LRESULT>(data.ex_style);
        });
    // The simulated user's way in: wParam is the action, lParam the row. Mouse clicks below end in
    // the same function, so both give the same notifications.
    case WM_VX_USER_ACTION: return user_action(window, wparam, lparam);
    case WM_LBUTTONDOWN: {
        // A row's check box flips its check; elsewhere on a row selects it.
        SetFocus(window);
        const MousePoint point = mouse_point(window, lparam);
        constexpr int edge = 2;
        // Rows begin under the 2-pixel edge and the header; a click above that line hits no row.
        const int top = edge + header_height(point.font, style_of(window));
        if (point.y < top) return 0;
        // Whole rows by integer division: with rows 17 high starting at 20, y 40 gives 20 / 17 =
        // row 1. A click below the last row gives an index that user_action refuses, so the
        // selection stays.
        const LONG_PTR row = (point.y - top) / row_height(point.font);
        const bool boxes = (SendMessageW(window, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0) & LVS_EX_CHECKBOXES) != 0;
        // The box covers x from 4 up to, but not including, 4 + check_side.
        if (boxes && point.x >= edge + 2 && point.x < edge + 2 + check_side) {
            // Reads the check by message and flips it. For a row that does not exist the state is
            // 0, so this asks for a check, which user_action then refuses.
            const bool was = static_cast<UINT>(SendMessageW(window, LVM_GETITEMSTATE, static_cast<WPARAM>(row),
                                                            LVIS_STATEIMAGEMASK)) == checked;
            user_action(window, was ? user_uncheck : user_check, row);
        } else {
            user_action(window, user_select, row);
        }
        return 0;
    }
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace ui::detail
