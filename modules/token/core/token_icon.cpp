// The token's picture. The pixels are drawn once, at compile time: a key in
// the product's blue on white, rows top to bottom, bytes blue-green-red.

#include "core/token_icon.h"

#include <array>

#include "vxlx/host.h"
#include "win32/module.h"

namespace {

constexpr int side = 64;

// Squared distances avoid a root: the bow is the ring from 36 to 169 around (20, 32). The centre
// gives 0 and stays white, while (30, 32) gives 100 and is drawn. The shank starts at x = 32,
// inside the ring's edge at 33, so the two join.
constexpr bool in_key(int x, int y) {
    const int dx = x - 20, dy = y - 32;
    const bool bow = dx * dx + dy * dy <= 13 * 13 && dx * dx + dy * dy >= 6 * 6;
    const bool shank = x >= 32 && x < 58 && y >= 29 && y < 35;
    const bool bit = (x >= 44 && x < 48 && y >= 35 && y < 43) || (x >= 52 && x < 56 && y >= 35 && y < 41);
    return bow || shank || bit;
}

constexpr std::array<std::uint8_t, VXLX_TOKEN_IMAGE_PIXEL_BYTES> draw() {
    std::array<std::uint8_t, VXLX_TOKEN_IMAGE_PIXEL_BYTES> pixels{};
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Rows follow each other without padding, 192 bytes apiece: pixel (1, 1) starts at (64
            // + 1) * 3 = 195.
            const std::size_t at = std::size_t(y * side + x) * 3;
            const bool key = in_key(x, y);
            pixels[at] = key ? 0xB0 : 0xFF;
            pixels[at + 1] = key ? 0x60 : 0xFF;
            pixels[at + 2] = key ? 0x10 : 0xFF;
        }
    }
    return pixels;
}

constexpr std::array<std::uint8_t, VXLX_TOKEN_IMAGE_PIXEL_BYTES> pixels = draw();

const VXLX_token_image image = {
    sizeof(VXLX_token_image), 24, side, side, 0, 1, pixels.data(),
};

using LoadIconA_fn = void* (*)(HMODULE module, const char* name);

void* load_icon_handle(HMODULE module, int icon_id) {
    // The icon handle belongs to User32, so the library stays loaded.
    const HMODULE user32 = LoadLibraryW(u"User32.dll");
    if (user32 == nullptr) return nullptr;
    const auto load_icon = reinterpret_cast<LoadIconA_fn>(GetProcAddress(user32, "LoadIconA"));
    if (load_icon == nullptr) {
        // Without the function no handle is made, so the library reference is given back here.
        FreeLibrary(user32);
        return nullptr;
    }
    // The id travels in the pointer itself: LoadIconA takes a value below 65536 as a resource
    // number, not as the address of a name.
    const auto group = reinterpret_cast<const char*>(std::uintptr_t(icon_id));
    return load_icon(module, group);
}

}  // namespace

void* VXLX_token_icon(VXTOK_host& host, void* reserved, HMODULE module, int icon_id) {
    if (reserved != nullptr) return nullptr;
    if (host.get_flags() & VXLX_HOST_UI) return load_icon_handle(module, icon_id);
    // The cast only fits the return type. The caller gets the module's shared constant and must
    // neither write to it nor free it.
    return const_cast<VXLX_token_image*>(&image);
}
