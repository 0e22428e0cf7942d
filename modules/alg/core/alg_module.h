#pragma once
// The module's life: start-up runs the self-tests and makes the key table;
// only a started module hands out its table of entry points. Shut-down
// cleanses every key, the table and the generator state. The loadable
// module calls these from its load and unload hooks; in-process tests call
// them directly.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vxlx/alg.h"

namespace vxalg {

// What VXALG_get_interface answers when start-up failed (it only has to be
// non-zero; the library reports its own load failure).
inline constexpr DWORD VXALG_E_NOT_STARTED = 0xA1000001;

inline constexpr std::size_t BOOT_IMAGE_BYTES = 22640;

// A power-up test: true when it passed.
using SelfTest = bool (*)() noexcept;

// The cipher, generator and SHA-1 tests, in the order start-up runs them.
std::span<const SelfTest> standard_self_tests() noexcept;

// Runs the self-tests (once per process unless shut down), then makes the
// key table. False, with nothing handed out, when any step fails.
bool module_attach() noexcept;

// Cleanses and frees every key, the key table and XKEY; the module may be
// started again afterwards.
void module_detach() noexcept;

bool module_started() noexcept;

// The information record of this algorithm.
const VXALG_info& alg_info() noexcept;

}  // namespace vxalg

// The pre-boot image, generated at build time with its signature trailer.
extern "C" const std::uint8_t vxalg_boot_image[vxalg::BOOT_IMAGE_BYTES];
