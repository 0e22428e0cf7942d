// Page fonts from the rendering settings.

#include "page_fonts.h"

#include <algorithm>

#include "win32/text.h"

namespace {

// A host may hand any 32-bit size; a font of more than this is no font.
constexpr DWORD largest_points = 1000;

}  // namespace

LONG VXLX_font_height(DWORD points) {
    const HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen) ReleaseDC(nullptr, screen);
    return -static_cast<LONG>(std::min(points, largest_points) * static_cast<DWORD>(dpi) / 72);
}

void VXLX_set_font_face_and_size(LOGFONTW& font, std::u16string_view face, DWORD points) {
    win32::copy_text(font.lfFaceName, LF_FACESIZE, face);
    font.lfHeight = VXLX_font_height(points);
}
