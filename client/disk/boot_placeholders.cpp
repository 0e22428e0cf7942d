// The built-in pre-boot images. Their code is a stand-in that halts where
// the real loader and hook would run: the machine's pre-boot stand-in reads
// the named fields of what the library installs and never executes it.

#include "disk/boot_placeholders.h"

#include <array>

#include "vaultrix/handover_constants.h"

namespace {

// hlt; jmp back to the hlt.
constexpr std::uint8_t kHaltLoop[] = {0xF4, 0xEB, 0xFD};

// The short jump at 1 lands at 3 + 0x23.
constexpr std::size_t kLoaderEntry = 3 + 0x23;
// The short jump at 0 lands at 2 + 0x19, past the signature and its zeros.
constexpr std::size_t kHookEntry = 2 + 0x19;

template <std::size_t N>
constexpr void put(std::array<std::uint8_t, N>& image, std::size_t at,
                   std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) image[at + i] = bytes[i];
}

constexpr std::array<std::uint8_t, VXLX_BOOT_RECORD_TEMPLATE_BYTES> kBootRecordTemplate = [] {
    std::array<std::uint8_t, VXLX_BOOT_RECORD_TEMPLATE_BYTES> image{};
    constexpr std::uint8_t jump[] = {0xFA, 0xEB, 0x23};
    put(image, 0, jump);
    put(image, kLoaderEntry, kHaltLoop);
    image[510] = 0x55;
    image[511] = 0xAA;
    return image;
}();

constexpr std::array<std::uint8_t, VXLX_INT13_HOOK_IMAGE_BYTES> kInt13HookImage = [] {
    std::array<std::uint8_t, VXLX_INT13_HOOK_IMAGE_BYTES> image{};
    constexpr std::uint8_t jump[] = {0xEB, 0x19, 0x90};
    put(image, 0, jump);
    for (std::size_t i = 0; i < VXHO_SIGNATURE_SIZE; ++i)
        image[VXHO_SIGNATURE_OFFSET + i] = std::uint8_t(VXHO_SIGNATURE[i]);
    put(image, kHookEntry, kHaltLoop);
    return image;
}();

static_assert(kLoaderEntry == 38 && kHookEntry == 27);
static_assert(VXHO_SIGNATURE_OFFSET + VXHO_SIGNATURE_SIZE + 8 == kHookEntry);

}  // namespace

std::span<const std::uint8_t, VXLX_BOOT_RECORD_TEMPLATE_BYTES> boot_record_template() noexcept {
    return kBootRecordTemplate;
}

std::span<const std::uint8_t, VXLX_INT13_HOOK_IMAGE_BYTES> int13_hook_image() noexcept {
    return kInt13HookImage;
}
