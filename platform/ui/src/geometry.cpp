// The geometry the painter and the controls' mouse handling share, and the
// font a window is drawn in.

#include <algorithm>

#include "control_state.h"
#include "gdi_objects.h"
#include "win32/text.h"

namespace ui::detail {

// Turns fonts, styles and mouse messages into the sizes and positions that drawing and hit testing
// must agree on. font_for climbs from a window through its parents, as long as each is a child, to
// the first live font, and otherwise falls back to a fixed 8-point face. The measuring functions
// take that font as an argument, and mouse_point delivers it together with the point. The window
// tree is read here, so mouse_point holds the window lock while it calls font_for.
LOGFONTW font_for(const Window& w) {
    for (const Window* at = &w; at; at = (at->style & WS_CHILD) ? find(at->parent) : nullptr) {
        if (!at->font) continue;
        std::lock_guard lock(gdi_mutex());
        if (const GdiObject* object = find_gdi_object(at->font); object && object->kind == GdiKind::font)
            return object->font;
    }
    LOGFONTW font{};
    font.lfHeight = -11;
    font.lfWeight = FW_NORMAL;
    win32::copy_text(font.lfFaceName, LF_FACESIZE, u"MS Shell Dlg");
    return font;
}

int row_height(const LOGFONTW& font) { return static_cast<int>(ui::font_metrics(font).tmHeight) + 3; }

int header_height(const LOGFONTW& font, DWORD style) {
    if ((style & LVS_TYPEMASK) != LVS_REPORT || (style & LVS_NOCOLUMNHEADER)) return 0;
    return static_cast<int>(ui::font_metrics(font).tmHeight) + 6;
}

std::vector<RECT> tab_rects(const LOGFONTW& font, const std::vector<std::u16string>& tabs) {
    std::vector<RECT> rects;
    LONG x = 2;
    for (const std::u16string& tab : tabs) {
        const LONG w = measure_text(font, tab, true).cx + 2 * tab_padding;
        rects.push_back(RECT{x, 2, x + w, tab_row_height});
        x += w;
    }
    return rects;
}

// Rounds to the nearest gap between characters: with an average width of 6, x = 8 gives 11 / 6 = 1
// and x = 9 gives 12 / 6 = 2.
std::size_t index_at(const LOGFONTW& font, int x, std::size_t length) {
    const LONG average = std::max<LONG>(ui::font_metrics(font).tmAveCharWidth, 1);
    if (x <= 0) return 0;
    return std::min<std::size_t>(static_cast<std::size_t>((x + average / 2) / average), length);
}

MousePoint mouse_point(HWND window, LPARAM lparam) {
    MousePoint point{static_cast<SHORT>(LOWORD(static_cast<DWORD>(lparam))),
                     static_cast<SHORT>(HIWORD(static_cast<DWORD>(lparam))), {}, 0, 0};
    Lock lock(ui_mutex());
    const Window* w = find(window);
    if (!w) return point;
    const Frame frame = frame_of(w->style);
    // The message counts from the client area; adding the border and caption makes the point
    // relative to the window's outer corner.
    point.x += frame.border;
    point.y += frame.border + frame.caption;
    point.font = font_for(*w);
    point.width = w->rect.right - w->rect.left;
    point.height = w->rect.bottom - w->rect.top;
    return point;
}

}  // namespace ui::detail
