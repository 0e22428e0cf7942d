#pragma once
// The codes a recovery medium format fails with. Any other code reaching a
// format sink is the system error of reading the drive's free space, and 0
// is the system formatter's own report of failure.

#include <cstdint>

inline constexpr std::uint32_t VXLX_FORMAT_NO_FMIFS = 0xE0800019;       // "fmifs.dll" not loaded
inline constexpr std::uint32_t VXLX_FORMAT_NO_FORMATEX = 0xE080001A;    // it lacks "FormatEx"
inline constexpr std::uint32_t VXLX_FORMAT_NOT_STARTED = 0xE080001D;    // no thread, or one running

inline constexpr std::uint32_t VXLX_FORMAT_OPEN_FAILED = 0xE0810001;      // volume device
inline constexpr std::uint32_t VXLX_FORMAT_LOCK_FAILED = 0xE0810002;      // files open on it
inline constexpr std::uint32_t VXLX_FORMAT_GEOMETRY_FAILED = 0xE0810003;
inline constexpr std::uint32_t VXLX_FORMAT_PARTITION_FAILED = 0xE0810004;
inline constexpr std::uint32_t VXLX_FORMAT_SECTOR_SIZE = 0xE0810005;      // not 512 bytes
inline constexpr std::uint32_t VXLX_FORMAT_TOO_SMALL = 0xE0810006;        // fewer than 65,536 sectors
inline constexpr std::uint32_t VXLX_FORMAT_TOO_LARGE = 0xE0810007;        // 0xFFFFFFFF sectors or more
inline constexpr std::uint32_t VXLX_FORMAT_SET_TYPE_FAILED = 0xE0810008;
inline constexpr std::uint32_t VXLX_FORMAT_DISMOUNT_FAILED = 0xE0810009;
inline constexpr std::uint32_t VXLX_FORMAT_UNLOCK_FAILED = 0xE081000A;
inline constexpr std::uint32_t VXLX_FORMAT_WRITE_FAILED = 0xE081000B;     // a sector write
