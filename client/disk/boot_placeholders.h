#pragma once
// The two images built into the library for the pre-boot environment: the
// boot record template written to sector 0 and the INT 13h hook image. The
// pre-boot environment is outside the system, so both are placeholders that
// carry only what the system itself reads or fills in; every other byte is
// opaque to the library and is copied as it stands.

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t VXLX_BOOT_RECORD_TEMPLATE_BYTES = 512;
inline constexpr std::size_t VXLX_INT13_HOOK_IMAGE_BYTES = 1624;

// Jump FA EB 23 at 0 and 55 AA at 510. The fields the install fills in
// (signature and version at 3 to 15, the chain at 20, the info sector at 28,
// the bytes 440 to 509 of the replaced sector) are zero here.
std::span<const std::uint8_t, VXLX_BOOT_RECORD_TEMPLATE_BYTES> boot_record_template() noexcept;

// Jump EB 19 90, the 16 characters "$INT13SFVaultrix" the driver looks for
// at offset 3 when it takes over the boot key, then 8 zero bytes.
std::span<const std::uint8_t, VXLX_INT13_HOOK_IMAGE_BYTES> int13_hook_image() noexcept;
