#pragma once
// Sector 0 of the boot disk once boot protection is installed: the pre-boot
// loader of the built-in template with our signature, version, the first
// sectors of the boot image chain and of the disk information, and the disk
// signature and partition table of the sector it replaced.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "win32/types.h"

// The nine characters "Vaultrix " and a NUL, at offset 3.
inline constexpr char VXLX_BOOT_SIGNATURE[10] = {'V', 'a', 'u', 'l', 't', 'r',
                                                  'i', 'x', ' ', '\0'};
// (major << 24) | (minor << 16) of this library's boot record, 5.2 (build 0).
inline constexpr DWORD VXLX_BOOT_VERSION = 0x05020000;

// Bytes [440, 510) of the replaced sector 0 stay: disk signature, the two
// bytes after it and the partition table.
inline constexpr std::size_t VXLX_BOOT_KEPT_FIRST = 440;
inline constexpr std::size_t VXLX_BOOT_KEPT_END = 510;

#pragma pack(push, 1)
struct VXLX_boot_record {
    BYTE jump[3];                   // from the template
    char signature[10];             // VXLX_BOOT_SIGNATURE
    BYTE version_major;
    BYTE version_minor;
    BYTE version_build;
    BYTE template_16[4];            // from the template
    std::uint64_t boot_image_chain; // first sector of the boot image chain
    std::uint64_t first_info_sector;
    BYTE loader[404];               // from the template
    DWORD disk_signature;           // kept from the replaced sector
    BYTE kept_444[2];               // kept from the replaced sector
    BYTE partition_table[64];       // kept from the replaced sector
    BYTE boot_mark[2];              // 55 AA from the template
};
#pragma pack(pop)

static_assert(sizeof(VXLX_boot_record) == 512);
static_assert(offsetof(VXLX_boot_record, signature) == 3);
static_assert(offsetof(VXLX_boot_record, version_major) == 13);
static_assert(offsetof(VXLX_boot_record, version_minor) == 14);
static_assert(offsetof(VXLX_boot_record, version_build) == 15);
static_assert(offsetof(VXLX_boot_record, template_16) == 16);
static_assert(offsetof(VXLX_boot_record, boot_image_chain) == 20);
static_assert(offsetof(VXLX_boot_record, first_info_sector) == 28);
static_assert(offsetof(VXLX_boot_record, loader) == 36);
static_assert(offsetof(VXLX_boot_record, disk_signature) == VXLX_BOOT_KEPT_FIRST);
static_assert(offsetof(VXLX_boot_record, kept_444) == 444);
static_assert(offsetof(VXLX_boot_record, partition_table) == 446);
static_assert(offsetof(VXLX_boot_record, boot_mark) == VXLX_BOOT_KEPT_END);

using VXLX_sector_bytes = std::array<std::uint8_t, 512>;

// The sector carries the signature at offset 3.
bool VXLX_has_boot_signature(std::span<const std::uint8_t, 512> sector) noexcept;

// (major << 24) | (minor << 16) of a signed sector; 0 without the signature.
DWORD VXLX_boot_record_version(std::span<const std::uint8_t, 512> sector) noexcept;

// The chain field at offset 20 of a signed sector; 0 without the signature.
std::uint64_t VXLX_boot_record_chain(std::span<const std::uint8_t, 512> sector) noexcept;

// 5.0, 5.1 and 5.2: majors 5 whose minor byte is below 3.
bool VXLX_is_supported_boot_version(DWORD version) noexcept;

// The boot record commit_install writes: the template, bytes [440, 510) of
// the current sector 0, signature, 5.2.0, the chain and the info sector.
VXLX_sector_bytes VXLX_build_boot_record(std::span<const std::uint8_t, 512> boot_template,
                                         std::span<const std::uint8_t, 512> current_sector0,
                                         std::uint64_t chain, std::uint64_t first_info_sector);
