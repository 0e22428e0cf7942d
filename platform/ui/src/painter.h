#pragma once
// Draws a captured window tree with cairo and pango: the one painter of the
// snapshots and of the screen.

#include <cairo.h>

#include <string>
#include <vector>

#include "paint_model.h"

namespace ui::detail {

// Draws the top-level window at the surface's origin (its outer size).
void paint_tree(cairo_t* cr, const PaintNode& top);
// The shapes of an enhanced metafile scaled from its bounds into `box`.
void draw_metafile(cairo_t* cr, const std::vector<BYTE>& metafile, const RECT& box);
// The window's image written as PNG; empty, or what went wrong.
std::string write_png(const PaintNode& top, const std::string& path);

}  // namespace ui::detail
