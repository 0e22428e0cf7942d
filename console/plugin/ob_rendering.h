#pragma once
// The rendering settings the host framework gives the plug-in's pages
// (colours and fonts), read from its page site each time the host adds the
// pages, and the one process-wide copy the pages draw with.

#include <cstdint>
#include <string>

#include "win32/types.h"

class IOBGWPageSite;

// What a refused (or ill-typed) rendering parameter fails the read with.
inline constexpr std::uint32_t VXLX_ERROR_RENDERING_PARAMETER = 0xE080002C;

class VXLX_ob_rendering {
public:
    // Zero and empty: what the pages see before the host gave anything.
    VXLX_ob_rendering() = default;
    // Asks `site` for the parameters 4 to 13 in order and traces each. A
    // refused parameter, or one that is not a 32-bit value (a BSTR for the
    // fonts), throws VXLX_ERROR_RENDERING_PARAMETER; the ones after it are
    // not asked. A null font BSTR is an empty face name.
    explicit VXLX_ob_rendering(IOBGWPageSite& site);

    DWORD background_colour = 0;
    DWORD text_colour = 0;
    std::u16string text_font;
    DWORD text_font_size = 0;  // points
    DWORD text_font_style = 0;
    DWORD header_background = 0;
    DWORD header_text_colour = 0;
    std::u16string header_text_font;
    DWORD header_font_size = 0;  // points
    DWORD header_text_font_style = 0;

    bool operator==(const VXLX_ob_rendering&) const = default;
};

// The process-wide copy (one per loaded plug-in); any thread.
VXLX_ob_rendering VXLX_current_rendering();
void VXLX_set_current_rendering(const VXLX_ob_rendering& rendering);
