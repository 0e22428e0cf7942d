// The tab control: tabs with a text, an image and data, the current one,
// and the display area beneath the tab row.

#include <algorithm>
#include <utility>

#include "control_state.h"

namespace ui::detail {

namespace {

constexpr LONG edge = 4;
constexpr LONG tab_row = 24;

struct Tab {
    std::u16string text;
    // Stays -1 when the tab is inserted without TCIF_IMAGE.
    int image = -1;
    LPARAM data = 0;
};

struct TabData final : ControlData {
    std::vector<Tab> tabs;
    // Index into tabs, or -1 when no tab is current. Each insert and delete must adjust it so that
    // it stays with the same tab.
    int current = -1;
    bool valid(LONG_PTR index) const {
        return index >= 0 && static_cast<std::size_t>(index) < tabs.size();
    }
    // The current tab carries a star after its quoted text: two tabs A and B with B current give
    // tabs ["A", "B"*].
    std::u16string describe(const Window&) const override {
        std::u16string text = u"tabs [";
        for (std::size_t i = 0; i < tabs.size(); ++i)
            text += (i ? u", " : u"") + quoted(tabs[i].text) +
                    (static_cast<int>(i) == current ? u"*" : u"");
        return text + u"]";
    }
    void view(const Window&, ControlView& out) const override {
        for (const Tab& tab : tabs) out.items.push_back(tab.text);
        out.selected = current;
    }
};

// Hands -1 to with_control as the fallback result, so callers have to tell -1 apart from the TRUE
// and FALSE their own function returns.
template <class F>
LRESULT with_tabs(HWND window, F use) {
    return with_control<TabData>(window, LRESULT{-1},
                                 [&](TabData& data, Window&) -> LRESULT { return use(data); });
}

// Fields outside the mask keep their value: the defaults for a freshly inserted tab, the earlier
// contents for TCM_SETITEMW.
void copy_in(Tab& tab, const TCITEMW& item) {
    if (item.mask & TCIF_TEXT) tab.text = text_or_empty(item.pszText);
    if (item.mask & TCIF_IMAGE) tab.image = item.iImage;
    if (item.mask & TCIF_PARAM) tab.data = item.lParam;
}

// Turns a window rectangle into its display area, or back when larger is set. For example
// 0,0,200,100 becomes 4,24,196,96, and the larger direction restores it.
void adjust(RECT& rect, bool larger) {
    const LONG sign = larger ? -1 : 1;
    rect.left += sign * edge;
    rect.top += sign * tab_row;
    rect.right -= sign * edge;
    rect.bottom -= sign * edge;
}

// A user's click on a tab: the parent may refuse the change.
LRESULT user_select_tab(HWND window, LONG_PTR index) {
    // Compared with TRUE because the fallback -1 is non-zero and would pass a plain truth test. A
    // click on the tab that is already current ends here, without a notification.
    if (with_tabs(window, [&](TabData& d) -> LRESULT { return d.valid(index) && d.current != index; }) != TRUE)
        return FALSE;
    NMHDR header{};
    // Both notifications go out between the accesses to the data, not inside them. A parent that
    // asks for the current tab gets the old one during TCN_SELCHANGING and the new one during
    // TCN_SELCHANGE; a non-zero answer to the first leaves the selection alone.
    if (notify_parent(window, header, TCN_SELCHANGING)) return FALSE;
    with_tabs(window, [&](TabData& d) { return d.current = static_cast<int>(index); });
    notify_parent(window, header, TCN_SELCHANGE);
    return TRUE;
}

}  // namespace

LRESULT tab_control_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Narrowing to INT first keeps the sign: a wparam of 0xFFFFFFFF becomes -1 and fails the range
    // checks instead of being a huge index.
    const auto index = static_cast<LONG_PTR>(static_cast<INT>(wparam));
    switch (message) {
    case WM_CREATE: with_tabs(window, [](TabData&) { return 0; }); return 0;
    case TCM_INSERTITEMW:
        return with_tabs(window, [&](TabData& d) -> LRESULT {
            const auto* item = reinterpret_cast<const TCITEMW*>(lparam);
            if (!item || index < 0) return -1;
            // An index past the end appends: with three tabs, 10 becomes 3, and 3 is what the
            // caller gets back.
            const auto at = std::min<std::size_t>(index, d.tabs.size());
            Tab tab;
            copy_in(tab, *item);
            d.tabs.insert(d.tabs.begin() + static_cast<std::ptrdiff_t>(at), std::move(tab));
            // With no current tab, tab 0 becomes current wherever the new one went. Otherwise an
            // insert at or before the current tab moves it up: current 1 and an insert at 1 give
            // 2.
            if (d.current < 0) d.current = 0;
            else if (d.current >= static_cast<int>(at)) ++d.current;
            return static_cast<LRESULT>(at);
        });
    case TCM_SETITEMW:
    case TCM_GETITEMW:
        return with_tabs(window, [&](TabData& d) -> LRESULT {
            auto* item = reinterpret_cast<TCITEMW*>(lparam);
            if (!item || !d.valid(index)) return FALSE;
            Tab& tab = d.tabs[static_cast<std::size_t>(index)];
            if (message == TCM_SETITEMW) {
                copy_in(tab, *item);
                return TRUE;
            }
            if (item->mask & TCIF_TEXT) copy_text(tab.text, item->pszText, item->cchTextMax);
            if (item->mask & TCIF_IMAGE) item->iImage = tab.image;
            if (item->mask & TCIF_PARAM) item->lParam = tab.data;
            return TRUE;
        });
    case TCM_DELETEITEM:
        return with_tabs(window, [&](TabData& d) -> LRESULT {
            if (!d.valid(index)) return FALSE;
            d.tabs.erase(d.tabs.begin() + index);
            // Deleting the current tab leaves none current, with no neighbour taking over.
            // Deleting an earlier one shifts the index: current 2 becomes 1 when tab 0 goes.
            if (d.current == index) d.current = -1;
            else if (d.current > index) --d.current;
            return TRUE;
        });
    case TCM_DELETEALLITEMS:
        return with_tabs(window, [](TabData& d) -> LRESULT {
            d.tabs.clear();
            d.current = -1;
            return TRUE;
        });
    case TCM_GETITEMCOUNT:
        return with_tabs(window, [](TabData& d) -> LRESULT { return static_cast<LRESULT>(d.tabs.size()); });
    case TCM_GETCURSEL: return with_tabs(window, [](TabData& d) -> LRESULT { return d.current; });
    case TCM_SETCURSEL:
        return with_tabs(window, [&](TabData& d) -> LRESULT {
            if (!d.valid(index)) return -1;
            // Returns the previous index, which is -1 if no tab was current. Unlike
            // user_select_tab, this sends the parent no notification.
            return std::exchange(d.current, static_cast<int>(index));
        });
    case TCM_ADJUSTRECT:
        if (auto* rect = reinterpret_cast<RECT*>(lparam)) adjust(*rect, wparam != 0);
        return 0;
    case WM_VX_USER_ACTION:
        return wparam == user_select ? user_select_tab(window, lparam) : FALSE;
    case WM_LBUTTONDOWN: {
        const MousePoint point = mouse_point(window, lparam);
        // The titles are copied out so that measuring and user_select_tab, which notifies the
        // parent, run after the access to the data has ended.
        const std::vector<std::u16string> titles =
            with_control<TabData>(window, std::vector<std::u16string>{}, [](TabData& data, Window&) {
                std::vector<std::u16string> texts;
                for (const Tab& tab : data.tabs) texts.push_back(tab.text);
                return texts;
            });
        const std::vector<RECT> tabs = tab_rects(point.font, titles);
        // Right and bottom edges are excluded, so a point on an edge shared by two tabs belongs to
        // the second one alone.
        for (std::size_t i = 0; i < tabs.size(); ++i)
            if (point.x >= tabs[i].left && point.x < tabs[i].right && point.y >= tabs[i].top &&
                point.y < tabs[i].bottom)
                user_select_tab(window, static_cast<LPARAM>(i));
        return 0;
    }
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace ui::detail
