#pragma once
// What the boot code is told through settings: the banner the pre-boot
// loader prints while it reads the boot image, and the hook flags byte the
// pre-boot disk hook reads. The formatting rules are pure functions; the
// host forms read the host's settings and the machine's Windows version.

#include <cstdint>
#include <string>
#include <string_view>

#include "vxlx/host.h"

inline constexpr char16_t VXLX_DEFAULT_BOOT_MESSAGE[] =
    u"Starting Quorvane Sentorin for PC v%d.%d||Please wait...||";
// Bytes of narrow banner text kept, terminator included.
inline constexpr std::size_t VXLX_BOOT_MESSAGE_BYTES = 256;
inline constexpr int VXLX_BOOT_VERSION_MAJOR = 5;
inline constexpr int VXLX_BOOT_VERSION_MINOR = 2;

// Every "||" becomes line feed and carriage return; the first "%d" becomes
// the major version and the second the minor. Nothing else is interpreted:
// the text is not a printf format, so "%s", "%n" or a third "%d" stay as
// they are.
std::string format_boot_banner(std::string_view text);

// `Disk`/`Boot.Message` (the default above when absent), made narrow by the
// host and cut to VXLX_BOOT_MESSAGE_BYTES, then formatted as above.
std::string make_boot_banner(VXTOK_host& host);

// 15 up to Windows 5.1, 2 on anything newer; a `setting` that is not empty
// replaces it by the value of its leading decimal digits (0 without any),
// kept to its low byte.
std::uint8_t hook_flags_for(unsigned major, unsigned minor, std::u16string_view setting);

// hook_flags_for with the machine's Windows version and `Boot`/`HookFlags`.
std::uint8_t compute_hook_flags(VXTOK_host& host);
