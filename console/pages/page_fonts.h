#pragma once
// The fonts the console's pages make from the host's rendering settings:
// heights in points scaled to the screen, faces from the settings.

#include <string_view>

#include "ui/gdi.h"

// Minus the point size scaled to the screen's vertical dots per inch
// (points x dpi / 72, cut toward zero); sizes beyond reason are held at
// 1000 points.
LONG VXLX_font_height(DWORD points);

// `font` with the face `face` (cut to 31 characters) and the height of
// `points`; every other field as it was.
void VXLX_set_font_face_and_size(LOGFONTW& font, std::u16string_view face, DWORD points);
