// Reading and building the boot record of sector 0: the signature and
// version tests every state query rests on, and the record commit writes.

#include "disk/boot_record.h"

#include <algorithm>
#include <cstring>

// All ten bytes are compared, the closing NUL included, so "Vaultrix " followed by any other byte
// does not count as signed. The version and chain readers both go through this test first.
bool VXLX_has_boot_signature(std::span<const std::uint8_t, 512> sector) noexcept {
    return std::memcmp(sector.data() + offsetof(VXLX_boot_record, signature),
                       VXLX_BOOT_SIGNATURE, sizeof VXLX_BOOT_SIGNATURE) == 0;
}

DWORD VXLX_boot_record_version(std::span<const std::uint8_t, 512> sector) noexcept {
    if (!VXLX_has_boot_signature(sector)) return 0;
    // Each byte is widened to DWORD before the shift, which keeps a high byte out of the sign bit
    // of int. Bytes 5 and 1 give 0x05010000; the build byte is left out.
    return (DWORD(sector[offsetof(VXLX_boot_record, version_major)]) << 24) |
           (DWORD(sector[offsetof(VXLX_boot_record, version_minor)]) << 16);
}

std::uint64_t VXLX_boot_record_chain(std::span<const std::uint8_t, 512> sector) noexcept {
    if (!VXLX_has_boot_signature(sector)) return 0;
    std::uint64_t chain = 0;
    // Offset 20 is not a multiple of eight, so the field is copied out instead of being read
    // through a 64-bit pointer.
    std::memcpy(&chain, sector.data() + offsetof(VXLX_boot_record, boot_image_chain),
                sizeof chain);
    return chain;
}

bool VXLX_is_supported_boot_version(DWORD version) noexcept {
    if (version == VXLX_BOOT_VERSION) return true;
    // The low 16 bits are ignored here, so 0x0502FFFF passes although it differs from
    // VXLX_BOOT_VERSION.
    return (version >> 24) == 5 && ((version >> 16) & 0xFF) < 3;
}

VXLX_sector_bytes VXLX_build_boot_record(std::span<const std::uint8_t, 512> boot_template,
                                         std::span<const std::uint8_t, 512> current_sector0,
                                         std::uint64_t chain, std::uint64_t first_info_sector) {
    VXLX_sector_bytes out{};
    std::copy(boot_template.begin(), boot_template.end(), out.begin());
    // This must follow the template copy, which would otherwise overwrite the kept disk signature
    // and partition table.
    std::copy(current_sector0.begin() + VXLX_BOOT_KEPT_FIRST,
              current_sector0.begin() + VXLX_BOOT_KEPT_END, out.begin() + VXLX_BOOT_KEPT_FIRST);
    VXLX_boot_record record;
    static_assert(sizeof record == out.size());
    std::memcpy(&record, out.data(), sizeof record);
    std::memcpy(record.signature, VXLX_BOOT_SIGNATURE, sizeof record.signature);
    record.version_major = BYTE(VXLX_BOOT_VERSION >> 24);
    record.version_minor = BYTE(VXLX_BOOT_VERSION >> 16);
    record.version_build = 0;
    record.boot_image_chain = chain;
    record.first_info_sector = first_info_sector;
    std::memcpy(out.data(), &record, sizeof record);
    return out;
}
