#pragma once
// The crypt status block: what the console's pages know of the service's
// conversion after reading the driver's two crypt slots, laid out as the
// pages have always kept it (packed, 147 bytes).

#include <cstddef>
#include <cstdint>

// Drive states of a block entry (from the high 3 bits of the slot-2 byte).
inline constexpr std::uint32_t VXLX_DRIVE_NOT_ENCRYPTED = 0;
inline constexpr std::uint32_t VXLX_DRIVE_FIRST_TENTH_ENCRYPTED = 1;
inline constexpr std::uint32_t VXLX_DRIVE_ENCRYPTED = 2;
inline constexpr std::uint32_t VXLX_DRIVE_PARTLY_ENCRYPTED = 3;
inline constexpr std::uint32_t VXLX_DRIVE_OTHER_KEY = 4;

// The progress letter of a block when no conversion runs.
inline constexpr std::uint8_t VXLX_NO_CONVERSION = 0xFF;

#pragma pack(push, 1)
struct VXLX_crypt_drive_entry {
    std::uint8_t letter;  // 0: the slot byte named no drive
    std::uint32_t state;
};

struct VXLX_crypt_status {
    VXLX_crypt_drive_entry drives[26];
    std::uint32_t percent;
    std::uint32_t seconds_left;     // as the service estimated it
    std::uint8_t progress_letter;   // the drive being converted
    std::uint32_t disk;
    std::uint32_t encrypt;          // non-zero: encrypting
};
#pragma pack(pop)

static_assert(sizeof(VXLX_crypt_drive_entry) == 5);
static_assert(sizeof(VXLX_crypt_status) == 147);
static_assert(offsetof(VXLX_crypt_status, percent) == 130);
static_assert(offsetof(VXLX_crypt_status, seconds_left) == 134);
static_assert(offsetof(VXLX_crypt_status, progress_letter) == 138);
static_assert(offsetof(VXLX_crypt_status, disk) == 139);
static_assert(offsetof(VXLX_crypt_status, encrypt) == 143);

// A zeroed block whose progress letter says no conversion runs: what a page
// reads into, so that a failed progress read counts as none running.
inline VXLX_crypt_status VXLX_idle_crypt_status() noexcept {
    VXLX_crypt_status block{};
    block.progress_letter = VXLX_NO_CONVERSION;
    return block;
}
