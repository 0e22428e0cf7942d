#pragma once
// Re-laying out a window for a new font: its client area and every child
// scale by the ratio of the new font's metrics to the old one's, so a
// dialog made in one font keeps its proportions in another. The arithmetic
// is pure and kept apart from the window walk so that every window that
// takes a new font (a sheet and its pages, a page taking its template's
// font) moves alike.

#include <string_view>

#include "ui/gdi.h"

namespace mfc {

// How a window's own rectangle follows its scaled client area: centred on
// its old centre, its top-left corner kept, or left as it is.
enum class FontAnchor { centre = 0, top_left = 1, none = 2 };

// New over old: the average character width across, the height plus
// external leading down. An axis on which either font measures 0 keeps
// the ratio 1.
struct FontRatio {
    LONG new_x = 1, old_x = 1, new_y = 1, old_y = 1;
};

FontRatio font_ratio(const TEXTMETRICW& old_font, const TEXTMETRICW& new_font);
// value × new / old, truncated to whole pixels (64-bit in between).
LONG scale_x(LONG value, const FontRatio& ratio);
LONG scale_y(LONG value, const FontRatio& ratio);

// The window rectangle (in its parent's coordinates) whose client area is
// `client` scaled while its frame (window minus client size) stays.
RECT rescaled_window_rect(const RECT& window, const RECT& client, const FontRatio& ratio,
                          FontAnchor anchor);
// A child's rectangle in its parent's client area: every edge scaled, or
// only the left and top ones when `keep_far_edges`.
RECT rescaled_child_rect(const RECT& child, const FontRatio& ratio, bool keep_far_edges);
// Static controls showing pictures or frames, or right-aligned texts
// (styles 0x2, 0x4, 0x8, 0x800), keep their right and bottom edges.
bool keeps_far_edges(std::u16string_view class_name, DWORD style);

// The metrics of `font` (null: the window's own, else the DC's default)
// on the window's device context.
TEXTMETRICW window_font_metrics(HWND window, HFONT font = nullptr);

// Re-lays out `window` from the font metrics `old_font` to `font`: the
// window per `anchor`, then the new font for it and every child, each
// child moved (a combo box by its dropped-down list's rectangle).
void relayout_for_font(HWND window, const TEXTMETRICW& old_font, HFONT font, FontAnchor anchor);

}  // namespace mfc
