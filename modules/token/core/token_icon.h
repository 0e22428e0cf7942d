#pragma once
// The token's picture for the host: an icon handle on a host that takes
// icons as handles (host flag VXLX_HOST_UI), otherwise a constant image
// descriptor over 64 x 64 pixels of 24 bits kept in the module. Shared by the
// module's token classes.

#include <cstddef>
#include <cstdint>

#include "win32/types.h"

class VXTOK_host;

// The image descriptor. It holds an address, so its size byte is its
// in-memory size (16 in the 32-bit layout); the field order is kept.
struct VXLX_token_image {
    std::uint8_t size;
    std::uint8_t bits_per_pixel;   // 24
    std::uint16_t width;           // 64
    std::uint16_t height;          // 64
    std::uint16_t zero;
    std::uint32_t count;           // 1
    const std::uint8_t* pixels;    // width x height x 3 bytes
};
static_assert(sizeof(void*) != 4 || sizeof(VXLX_token_image) == 16);

inline constexpr std::size_t VXLX_TOKEN_IMAGE_PIXEL_BYTES = 64 * 64 * 3;
inline constexpr int VXLX_TOKEN_ICON_GROUP = 101;

// get_icon: null for a non-null `reserved`; on a handle host, icon group
// `icon_id` of `module` through User32's LoadIconA, null when either cannot
// be found; else the descriptor.
void* VXLX_token_icon(VXTOK_host& host, void* reserved, HMODULE module,
                      int icon_id = VXLX_TOKEN_ICON_GROUP);
