#pragma once
// The records the driver's commands carry, as plain values with explicit
// little-endian codecs: the wire forms are packed and put u64 fields at odd
// offsets, so nothing here is ever copied as a native struct. Each record's
// offsets are named below its struct and checked to tile its size exactly.
// Codecs take fixed-extent spans: a buffer of the wrong size does not compile.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

template <std::size_t N>
using VXDRV_bytes = std::span<std::uint8_t, N>;
template <std::size_t N>
using VXDRV_const_bytes = std::span<const std::uint8_t, N>;

// The 76-byte header of every IOCTL_VXDRV_COMMAND buffer (offsets in
// VXDRV_layout::header, driver_protocol.h).
struct VXDRV_request_header {
    static constexpr std::size_t size = 76;
    std::uint32_t header_size = size;
    std::uint32_t command = 0;
    std::uint32_t status = 0;
    std::array<std::uint8_t, 64> reserved{};
};

// A disk's identity as the driver keeps it; the library carries the leading
// and trailing bytes as it finds them and writes zero in a new record.
struct VXDRV_disk_info {
    static constexpr std::size_t size = 68;
    std::array<std::uint8_t, 16> leading{};
    std::uint32_t alg_id = 0;
    std::uint32_t db_id = 0;
    std::uint32_t machine_id = 0;
    std::uint64_t vxfs_map_sector = 0;  // 0: no VXFS on this disk
    std::uint16_t vxfs_map_count = 0;
    std::uint64_t key_check = 0;        // 0: none recorded
    std::array<std::uint8_t, 22> trailing{};
};
namespace VXDRV_disk_info_at {
inline constexpr std::size_t leading = 0, alg_id = 16, db_id = 20, machine_id = 24,
                             vxfs_map_sector = 28, vxfs_map_count = 36, key_check = 38,
                             trailing = 46;
static_assert(alg_id == leading + 16 && db_id == alg_id + 4 && machine_id == db_id + 4 &&
              vxfs_map_sector == machine_id + 4 && vxfs_map_count == vxfs_map_sector + 8 &&
              key_check == vxfs_map_count + 2 && trailing == key_check + 8 &&
              trailing + 22 == VXDRV_disk_info::size);
}  // namespace VXDRV_disk_info_at

struct VXDRV_sector_run {
    static constexpr std::size_t size = 12;
    std::uint64_t first = 0;
    std::uint32_t count = 0;
};
namespace VXDRV_sector_run_at {
inline constexpr std::size_t first = 0, count = 8;
static_assert(count + 4 == VXDRV_sector_run::size);
}  // namespace VXDRV_sector_run_at

// A disk's encrypted regions, in start order and without overlap.
struct VXDRV_disk_state {
    static constexpr std::size_t size = 364;
    static constexpr std::size_t max_runs = 30;
    std::uint32_t count = 0;
    std::array<VXDRV_sector_run, max_runs> runs{};
};
namespace VXDRV_disk_state_at {
inline constexpr std::size_t count = 0, runs = 4;
static_assert(runs + VXDRV_disk_state::max_runs * VXDRV_sector_run::size ==
              VXDRV_disk_state::size);
}  // namespace VXDRV_disk_state_at

struct VXDRV_partition_entry {
    static constexpr std::size_t size = 98;
    std::uint32_t number = 0;
    std::uint32_t type = 0;            // 5 and 15 are extended partitions
    std::uint32_t boot_indicator = 0;  // non-zero: the active partition
    std::uint32_t recognised = 0;
    std::uint8_t drive_letter = 0;     // 'A' to 'Z', 0 when none
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint8_t bus = 0;              // 1 ATA ... 9 PCMCIA, 0 other
    std::array<std::uint8_t, 64> reserved{};
};
namespace VXDRV_partition_entry_at {
inline constexpr std::size_t number = 0, type = 4, boot_indicator = 8, recognised = 12,
                             drive_letter = 16, first = 17, count = 25, bus = 33,
                             reserved = 34;
static_assert(drive_letter == recognised + 4 && first == drive_letter + 1 &&
              count == first + 8 && bus == count + 8 && reserved == bus + 1 &&
              reserved + 64 == VXDRV_partition_entry::size);
}  // namespace VXDRV_partition_entry_at

// Image sectors [image_sector, image_sector + count) lie at disk_sector on.
struct VXDRV_vxfs_map_entry {
    static constexpr std::size_t size = 16;
    std::uint32_t image_sector = 0;
    std::uint64_t disk_sector = 0;
    std::uint32_t count = 0;
};
namespace VXDRV_vxfs_map_entry_at {
inline constexpr std::size_t image_sector = 0, disk_sector = 4, count = 12;
static_assert(count + 4 == VXDRV_vxfs_map_entry::size);
}  // namespace VXDRV_vxfs_map_entry_at

// All zero: the marker with that index was not seen.
struct VXDRV_located_sector {
    static constexpr std::size_t size = 12;
    std::uint32_t disk = 0;
    std::uint64_t sector = 0;
};
namespace VXDRV_located_sector_at {
inline constexpr std::size_t disk = 0, sector = 4;
static_assert(sector + 8 == VXDRV_located_sector::size);
}  // namespace VXDRV_located_sector_at

// Opaque to the driver; the system reads two slots through the accessors below.
struct VXDRV_crypt_slot_record {
    static constexpr std::size_t size = 32;
    std::array<std::uint8_t, size> bytes{};
};
inline constexpr std::uint32_t CRYPT_SLOT_PROGRESS = 1;
inline constexpr std::uint32_t CRYPT_SLOT_STATE = 2;

// Slot 1: the conversion in progress.
struct VXDRV_crypt_progress {
    std::uint32_t disk = 0;
    std::uint8_t drive_letter = 0;
    std::uint8_t encrypt = 0;  // 1 encrypting, 0 decrypting
    std::uint8_t percent = 0;
    std::uint32_t seconds_left = 0;
};
namespace VXDRV_crypt_progress_at {
inline constexpr std::size_t disk = 0, drive_letter = 4, encrypt = 5, percent = 6,
                             seconds_left = 7, end = 11;
}  // namespace VXDRV_crypt_progress_at

// Slot 2: one state byte per drive letter (state in the high 3 bits, letter
// index in the low 5), zero after the last one.
inline constexpr std::size_t VXDRV_CRYPT_STATE_DRIVES = 26;
using VXDRV_crypt_drive_states = std::array<std::uint8_t, VXDRV_CRYPT_STATE_DRIVES>;

// The block a kernel-mode caller fills in with 0x1D; the driver answers the
// addresses of its dump callbacks and a context.
struct VXDRV_dump_callbacks {
    static constexpr std::size_t size = 86;
    std::uint16_t block_size = size;  // at least 86
    std::uint32_t disk = 0;
    std::uint32_t start = 0;
    std::uint32_t write = 0;
    std::uint32_t finish = 0;
    std::uint32_t context = 0;
    std::array<std::uint8_t, 64> reserved{};
};
namespace VXDRV_dump_callbacks_at {
inline constexpr std::size_t block_size = 0, disk = 2, start = 6, write = 10, finish = 14,
                             context = 18, reserved = 22;
static_assert(reserved + 64 == VXDRV_dump_callbacks::size);
}  // namespace VXDRV_dump_callbacks_at

// The buffer of IOCTL_VXDRV_PARTITION_REGIONS. A query is exactly 33 bytes,
// a clear exactly 32 (it has no result byte).
struct VXDRV_partition_request {
    static constexpr std::size_t size = 33;
    static constexpr std::size_t clear_size = 32;
    std::uint32_t subcommand = 0;
    std::uint32_t status = 0;  // written by the driver
    std::array<std::uint8_t, 16> reserved{};
    std::uint32_t disk = 0;
    std::uint32_t partition = 0;
    std::uint8_t result = 0;   // query: 1 when a crypt run overlaps the partition
};
namespace VXDRV_partition_request_at {
inline constexpr std::size_t subcommand = 0, status = 4, reserved = 8, disk = 24,
                             partition = 28, result = 32;
static_assert(disk == reserved + 16 && result + 1 == VXDRV_partition_request::size);
}  // namespace VXDRV_partition_request_at
inline constexpr std::uint32_t VXDRV_PARTITION_QUERY_REGIONS = 0;
inline constexpr std::uint32_t VXDRV_PARTITION_CLEAR_REGIONS = 1;
// The smallest buffer the driver looks at.
inline constexpr std::size_t VXDRV_PARTITION_REQUEST_MIN = 24;

namespace vxproto {

void encode(const VXDRV_request_header& record, VXDRV_bytes<VXDRV_request_header::size> out) noexcept;
void decode(VXDRV_const_bytes<VXDRV_request_header::size> in, VXDRV_request_header& record) noexcept;

void encode(const VXDRV_disk_info& record, VXDRV_bytes<VXDRV_disk_info::size> out) noexcept;
void decode(VXDRV_const_bytes<VXDRV_disk_info::size> in, VXDRV_disk_info& record) noexcept;

void encode(const VXDRV_sector_run& record, VXDRV_bytes<VXDRV_sector_run::size> out) noexcept;
void decode(VXDRV_const_bytes<VXDRV_sector_run::size> in, VXDRV_sector_run& record) noexcept;

// A count above 30 is written and read as it is (the driver refuses it on
// the way in); a reader of the runs uses run_count.
void encode(const VXDRV_disk_state& record, VXDRV_bytes<VXDRV_disk_state::size> out) noexcept;
void decode(VXDRV_const_bytes<VXDRV_disk_state::size> in, VXDRV_disk_state& record) noexcept;

void encode(const VXDRV_partition_entry& record,
            VXDRV_bytes<VXDRV_partition_entry::size> out) noexcept;
void decode(VXDRV_const_bytes<VXDRV_partition_entry::size> in,
            VXDRV_partition_entry& record) noexcept;

void encode(const VXDRV_vxfs_map_entry& record,
            VXDRV_bytes<VXDRV_vxfs_map_entry::size> out) noexcept;
void decode(VXDRV_const_bytes<VXDRV_vxfs_map_entry::size> in,
            VXDRV_vxfs_map_entry& record) noexcept;

void encode(const VXDRV_located_sector& record,
            VXDRV_bytes<VXDRV_located_sector::size> out) noexcept;
void decode(VXDRV_const_bytes<VXDRV_located_sector::size> in,
            VXDRV_located_sector& record) noexcept;

void encode(const VXDRV_crypt_slot_record& record,
            VXDRV_bytes<VXDRV_crypt_slot_record::size> out) noexcept;
void decode(VXDRV_const_bytes<VXDRV_crypt_slot_record::size> in,
            VXDRV_crypt_slot_record& record) noexcept;

void encode(const VXDRV_dump_callbacks& record,
            VXDRV_bytes<VXDRV_dump_callbacks::size> out) noexcept;
void decode(VXDRV_const_bytes<VXDRV_dump_callbacks::size> in,
            VXDRV_dump_callbacks& record) noexcept;

void encode(const VXDRV_partition_request& record,
            VXDRV_bytes<VXDRV_partition_request::size> out) noexcept;
void decode(VXDRV_const_bytes<VXDRV_partition_request::size> in,
            VXDRV_partition_request& record) noexcept;

// The number of runs a reader may use: the stored count, at most 30.
std::uint32_t run_count(const VXDRV_disk_state& state) noexcept;

// Slot 1 and slot 2 views of a crypt slot record. Writing a view zeroes the
// rest of the record.
VXDRV_crypt_progress crypt_progress(const VXDRV_crypt_slot_record& record) noexcept;
VXDRV_crypt_slot_record make_crypt_slot(const VXDRV_crypt_progress& progress) noexcept;
VXDRV_crypt_drive_states crypt_drive_states(const VXDRV_crypt_slot_record& record) noexcept;
VXDRV_crypt_slot_record make_crypt_slot(const VXDRV_crypt_drive_states& states) noexcept;

}  // namespace vxproto
