// The re-layout of a window and its children for a new font.

#include "mfc/font_relayout.h"

#include <cstdint>

#include "ui/controls.h"
#include "win32/text.h"

namespace mfc {

namespace {

// Moves and resizes a window and its direct children in proportion to a change of font.
// relayout_for_font measures the new font, makes a FontRatio of the old and new metrics, and sends
// each rectangle through the rescaled functions before applying it with MoveWindow. Child
// rectangles are scaled in the parent's client coordinates. Products are formed in 64 bits and the
// division drops the fraction.
LONG scale(LONG value, LONG numerator, LONG denominator) {
    return static_cast<LONG>(std::int64_t{value} * numerator / denominator);
}

RECT to_client(HWND window, const RECT& screen) {
    POINT corners[2] = {{screen.left, screen.top}, {screen.right, screen.bottom}};
    ScreenToClient(window, &corners[0]);
    ScreenToClient(window, &corners[1]);
    return RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
}

// The window's rectangle in its parent's client area (a top-level
// window's: on the screen).
RECT rect_in_parent(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    // GetParent returns the owner for a popup, so the style decides. MoveWindow wants client
    // coordinates for a child and screen coordinates for a top-level window.
    const bool child = GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD;
    return child ? to_client(GetParent(window), rect) : rect;
}

void move(HWND window, const RECT& rect) {
    MoveWindow(window, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, TRUE);
}

}  // namespace

// An axis is taken over only when both fonts give a positive value, so no zero from a failed
// measurement becomes a divisor. Widths of 6 and 8 make x 8/6, which turns 60 into 80.
FontRatio font_ratio(const TEXTMETRICW& old_font, const TEXTMETRICW& new_font) {
    FontRatio ratio;
    if (old_font.tmAveCharWidth > 0 && new_font.tmAveCharWidth > 0) {
        ratio.old_x = old_font.tmAveCharWidth;
        ratio.new_x = new_font.tmAveCharWidth;
    }
    const LONG old_y = old_font.tmHeight + old_font.tmExternalLeading;
    const LONG new_y = new_font.tmHeight + new_font.tmExternalLeading;
    if (old_y > 0 && new_y > 0) {
        ratio.old_y = old_y;
        ratio.new_y = new_y;
    }
    return ratio;
}

LONG scale_x(LONG value, const FontRatio& ratio) { return scale(value, ratio.new_x, ratio.old_x); }
LONG scale_y(LONG value, const FontRatio& ratio) { return scale(value, ratio.new_y, ratio.old_y); }

// Only the client part is scaled; the frame and caption keep their size. A window 310 wide with a
// client width of 300 at 4/3 becomes 10 + 400 = 410, and centring moves its left edge by (310 -
// 410) / 2 = -50.
RECT rescaled_window_rect(const RECT& window, const RECT& client, const FontRatio& ratio,
                          FontAnchor anchor) {
    if (anchor == FontAnchor::none) return window;
    const LONG old_width = window.right - window.left, old_height = window.bottom - window.top;
    const LONG width = old_width - (client.right - client.left) + scale_x(client.right - client.left, ratio);
    const LONG height = old_height - (client.bottom - client.top) + scale_y(client.bottom - client.top, ratio);
    LONG left = window.left, top = window.top;
    if (anchor == FontAnchor::centre) {
        left += (old_width - width) / 2;
        top += (old_height - height) / 2;
    }
    return RECT{left, top, left + width, top + height};
}

// With keep_far_edges the right and bottom keep their old coordinates while left and top still
// move, so the size changes too.
RECT rescaled_child_rect(const RECT& child, const FontRatio& ratio, bool keep_far_edges) {
    RECT moved{scale_x(child.left, ratio), scale_y(child.top, ratio), child.right, child.bottom};
    if (!keep_far_edges) {
        moved.right = scale_x(child.right, ratio);
        moved.bottom = scale_y(child.bottom, ratio);
    }
    return moved;
}

// Tests for shared bits, not for one exact type value: low style bits of 3 match through 0x2.
bool keeps_far_edges(std::u16string_view class_name, DWORD style) {
    constexpr DWORD picture_frame_or_right = 0x800 | 0x8 | 0x4 | 0x2;
    return win32::equals_ignore_case(class_name, u"Static") && (style & picture_frame_or_right) != 0;
}

TEXTMETRICW window_font_metrics(HWND window, HFONT font) {
    TEXTMETRICW metrics{};
    const HDC dc = GetDC(window);
    // A null font stands for the one the window reports. If that is null as well, nothing is
    // selected and the device context's default font is measured.
    if (!font) font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
    const HGDIOBJ saved = font ? SelectObject(dc, font) : nullptr;
    GetTextMetricsW(dc, &metrics);
    if (saved) SelectObject(dc, saved);
    ReleaseDC(window, dc);
    return metrics;
}

void relayout_for_font(HWND window, const TEXTMETRICW& old_font, HFONT font, FontAnchor anchor) {
    const FontRatio ratio = font_ratio(old_font, window_font_metrics(window, font));
    if (anchor != FontAnchor::none) {
        RECT client{};
        GetClientRect(window, &client);
        move(window, rescaled_window_rect(rect_in_parent(window), client, ratio, anchor));
    }
    SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
        WCHAR class_name[64] = {};
        GetClassNameW(child, class_name, 64);
        RECT rect = rect_in_parent(child);
        // A combo box's window rectangle leaves out its list, yet MoveWindow takes its height to
        // include it. Scaling the dropped rectangle keeps room for the list.
        if (win32::equals_ignore_case(class_name, u"ComboBox")) {
            RECT dropped{};
            SendMessageW(child, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
            rect = to_client(window, dropped);
        }
        const auto style = static_cast<DWORD>(GetWindowLongPtrW(child, GWL_STYLE));
        move(child, rescaled_child_rect(rect, ratio, keeps_far_edges(class_name, style)));
    }
}

}  // namespace mfc
