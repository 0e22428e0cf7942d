#pragma once
// Where each command's parameters and results sit in an IOCTL_VXDRV_COMMAND
// buffer, as offsets from the start of the buffer (the header included).
// Every byte not named here is zero on the way in and ignored on the way out.
// The checks below keep every field inside its command's minimum length, so a
// buffer of that length always holds the fields.

#include "vaultrix/driver_protocol.h"

#include <cstddef>

namespace VXDRV_layout {

namespace get_version {  // 0x00
inline constexpr std::size_t version = 76;       // u32 out
inline constexpr std::size_t version_word2 = 80; // u32 out
inline constexpr std::size_t end = 84;
}  // namespace get_version

namespace get_disks {  // 0x01
inline constexpr std::size_t count = 76;    // u32 out
inline constexpr std::size_t numbers = 80;  // 128 u32 out
inline constexpr std::size_t end = numbers + 4 * VXDRV_MAX_DISKS;
}  // namespace get_disks

namespace create_disk_info {  // 0x02
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t info_count = 80;
inline constexpr std::size_t info_sectors = 84;         // 64 u64
inline constexpr std::size_t power_fail_count = 596;
inline constexpr std::size_t power_fail_sectors = 600;  // 64 u64
inline constexpr std::size_t clear_flag = 1112;
inline constexpr std::size_t disk_info = 1116;          // VXDRV_disk_info
inline constexpr std::size_t end = disk_info + 68;
static_assert(info_sectors + 8 * VXDRV_MAX_INFO_SECTORS == power_fail_count);
static_assert(power_fail_sectors + 8 * VXDRV_MAX_INFO_SECTORS == clear_flag);
}  // namespace create_disk_info

namespace get_disk_info {  // 0x03
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t limit = 80;      // u32 out: power-fail sectors x 120
inline constexpr std::size_t disk_info = 84;  // VXDRV_disk_info out
inline constexpr std::size_t end = disk_info + 68;
}  // namespace get_disk_info

namespace set_disk_info {  // 0x04
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t disk_info = 80;
inline constexpr std::size_t end = disk_info + 68;
}  // namespace set_disk_info

namespace get_info_sectors {  // 0x05
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t info_count = 80;
inline constexpr std::size_t info_sectors = 84;
inline constexpr std::size_t power_fail_count = 596;
inline constexpr std::size_t power_fail_sectors = 600;
inline constexpr std::size_t end = power_fail_sectors + 8 * VXDRV_MAX_INFO_SECTORS;
}  // namespace get_info_sectors

namespace disk_state {  // 0x06 (out) and 0x07 (in)
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t state = 80;  // VXDRV_disk_state
inline constexpr std::size_t end = state + 364;
}  // namespace disk_state

namespace get_partitions {  // 0x08
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t count = 80;    // u32 out, the full number
inline constexpr std::size_t entries = 84;  // VXDRV_partition_entry x room
inline constexpr std::size_t entry_size = 98;
inline constexpr std::size_t end = entries + entry_size;  // room for one
}  // namespace get_partitions

namespace get_algorithms {  // 0x09
inline constexpr std::size_t count = 76;
inline constexpr std::size_t ids = 80;  // 256 u32
inline constexpr std::size_t end = ids + 4 * VXDRV_MAX_ALGORITHMS;
}  // namespace get_algorithms

namespace set_key {  // 0x0A
inline constexpr std::size_t algorithm = 76;
inline constexpr std::size_t length = 80;  // 0 clears the boot key
inline constexpr std::size_t key = 84;     // 160 bytes of room
inline constexpr std::size_t end = key + VXDRV_KEY_AREA;
}  // namespace set_key

namespace get_key {  // 0x0B
inline constexpr std::size_t algorithm = 76;  // 0xFFFFFFFF when none
inline constexpr std::size_t check = 80;      // u64
inline constexpr std::size_t length = 88;
inline constexpr std::size_t key = 92;
inline constexpr std::size_t end = key + VXDRV_KEY_AREA;
}  // namespace get_key

namespace sector_io {  // 0x0C
inline constexpr std::size_t direction = 76;  // non-zero reads
inline constexpr std::size_t disk = 80;
inline constexpr std::size_t sector = 84;     // u64
inline constexpr std::size_t data = 92;       // 512 bytes
inline constexpr std::size_t end = data + VXDRV_SECTOR_SIZE;
}  // namespace sector_io

namespace crypt_sectors {  // 0x0D
inline constexpr std::size_t encrypt = 76;  // non-zero encrypts
inline constexpr std::size_t zero = 80;     // not read by the driver
inline constexpr std::size_t disk = 84;
inline constexpr std::size_t first = 88;    // u64
inline constexpr std::size_t count = 96;
inline constexpr std::size_t bitmap = 100;  // 16384 bytes out
inline constexpr std::size_t end = bitmap + VXDRV_CRYPT_BITMAP_SIZE;
}  // namespace crypt_sectors

namespace set_reserved_regions {  // 0x0E
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t count = 96;  // 80 to 95 reserved
inline constexpr std::size_t runs = 100;  // VXDRV_sector_run x count
inline constexpr std::size_t run_size = 12;
inline constexpr std::size_t end = runs + run_size;
}  // namespace set_reserved_regions

namespace sector_locator {  // 0x0F
inline constexpr std::size_t mode = 76;     // 1 arms, 0 disarms
inline constexpr std::size_t disk = 80;     // 0xFFFFFFFF: any disk
inline constexpr std::size_t pattern = 84;  // 512 bytes
inline constexpr std::size_t end = pattern + VXDRV_SECTOR_SIZE;
inline constexpr std::uint32_t any_disk = 0xFFFFFFFF;
}  // namespace sector_locator

namespace get_located_sectors {  // 0x10
inline constexpr std::size_t table = 76;  // 128 VXDRV_located_sector
inline constexpr std::size_t end = table + 12 * VXDRV_LOCATED_SECTORS;
}  // namespace get_located_sectors

namespace boot_flags {  // 0x11
inline constexpr std::size_t mode = 76;  // 0 reads, other values write
inline constexpr std::size_t word = 80;  // u32 in/out
inline constexpr std::size_t byte = 84;  // u8 in/out
inline constexpr std::size_t end = 85;
inline constexpr std::uint8_t emergency_boot = 0x80;
}  // namespace boot_flags

namespace get_vxfs_volume {  // 0x12
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t mounted = 80;      // u32 out
inline constexpr std::size_t device_name = 84;  // 48 narrow bytes out
inline constexpr std::size_t device_name_size = 48;
inline constexpr std::size_t root_name = 132;   // 32 narrow bytes out
inline constexpr std::size_t root_name_size = 32;
inline constexpr std::size_t form = 164;        // u8 out
inline constexpr std::size_t end = 165;
static_assert(device_name + device_name_size == root_name);
static_assert(root_name + root_name_size == form);
}  // namespace get_vxfs_volume

namespace mount_vxfs {  // 0x13
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t host_path = 80;  // 32 narrow bytes
inline constexpr std::size_t host_path_size = 32;
inline constexpr std::size_t first_fat_sector = 112;
inline constexpr std::size_t form = 116;      // u8: 1 device link, 0 share
inline constexpr std::size_t count = 132;
inline constexpr std::size_t entries = 136;   // VXDRV_vxfs_map_entry x count
inline constexpr std::size_t entry_size = 16;
inline constexpr std::size_t end = entries + entry_size;
static_assert(host_path + host_path_size == first_fat_sector);
}  // namespace mount_vxfs

namespace dismount_vxfs {  // 0x14
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t flag = 80;
inline constexpr std::size_t end = 84;
}  // namespace dismount_vxfs

namespace vxfs_sector_io {  // 0x15
inline constexpr std::size_t direction = 76;  // non-zero reads
inline constexpr std::size_t disk = 80;
inline constexpr std::size_t sector = 84;     // u32 image sector
inline constexpr std::size_t data = 88;
inline constexpr std::size_t end = data + VXDRV_SECTOR_SIZE;
}  // namespace vxfs_sector_io

namespace get_power_fail {  // 0x16
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t state = 80;  // u8: 0 none, 1 encrypting, 2 decrypting
inline constexpr std::size_t first = 81;  // u64
inline constexpr std::size_t count = 89;  // u32
inline constexpr std::size_t end = 93;
}  // namespace get_power_fail

namespace clear_power_fail {  // 0x17
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t end = 80;
}  // namespace clear_power_fail

namespace clear_disk_info {  // 0x1E
inline constexpr std::size_t disk = 76;
inline constexpr std::size_t end = 80;
}  // namespace clear_disk_info

namespace crypt_slot {  // 0x18 (in) and 0x19 (out)
inline constexpr std::size_t slot = 76;    // below 128; 80 to 95 reserved
inline constexpr std::size_t record = 96;  // VXDRV_crypt_slot_record
inline constexpr std::size_t end = record + 32;
}  // namespace crypt_slot

namespace boot_handover {  // 0x1A (in) and 0x1B (out)
inline constexpr std::size_t value1 = 76;
inline constexpr std::size_t value2 = 80;
inline constexpr std::size_t flags_word = 84;  // the word at 80 of 0x11
inline constexpr std::size_t value3 = 88;      // the hand-over byte as a u32
inline constexpr std::size_t block_length = 92;  // u8 in, u32 out
inline constexpr std::size_t block = 96;       // 128 bytes
inline constexpr std::size_t block_size = 128;
inline constexpr std::size_t area = 224;       // 512 bytes
inline constexpr std::size_t area_size = 512;
inline constexpr std::size_t end = area + area_size;
static_assert(block + block_size == area);
}  // namespace boot_handover

namespace dump_callbacks {  // 0x1D
inline constexpr std::size_t block = 76;  // VXDRV_dump_callbacks
inline constexpr std::size_t end = block + 86;
}  // namespace dump_callbacks

// Every field ends inside its command's minimum length.
static_assert(get_version::end <= VXDRV_min_length(VXDRV_GET_VERSION));
static_assert(get_disks::end <= VXDRV_min_length(VXDRV_GET_DISKS));
static_assert(create_disk_info::end <= VXDRV_min_length(VXDRV_CREATE_DISK_INFO));
static_assert(get_disk_info::end <= VXDRV_min_length(VXDRV_GET_DISK_INFO));
static_assert(set_disk_info::end <= VXDRV_min_length(VXDRV_SET_DISK_INFO));
static_assert(get_info_sectors::end <= VXDRV_min_length(VXDRV_GET_INFO_SECTORS));
static_assert(disk_state::end <= VXDRV_min_length(VXDRV_GET_DISK_STATE));
static_assert(disk_state::end <= VXDRV_min_length(VXDRV_SET_DISK_STATE));
static_assert(get_partitions::end == VXDRV_min_length(VXDRV_GET_PARTITIONS));
static_assert(get_algorithms::end <= VXDRV_min_length(VXDRV_GET_ALGORITHMS));
static_assert(set_key::end <= VXDRV_min_length(VXDRV_SET_KEY));
static_assert(get_key::end <= VXDRV_min_length(VXDRV_GET_KEY));
static_assert(sector_io::end <= VXDRV_min_length(VXDRV_SECTOR_IO));
static_assert(crypt_sectors::end <= VXDRV_min_length(VXDRV_CRYPT_SECTORS));
static_assert(set_reserved_regions::end == VXDRV_min_length(VXDRV_SET_RESERVED_REGIONS));
static_assert(sector_locator::end <= VXDRV_min_length(VXDRV_SECTOR_LOCATOR));
static_assert(get_located_sectors::end <= VXDRV_min_length(VXDRV_GET_LOCATED_SECTORS));
static_assert(boot_flags::end <= VXDRV_min_length(VXDRV_BOOT_FLAGS));
static_assert(get_vxfs_volume::end <= VXDRV_min_length(VXDRV_GET_VXFS_VOLUME));
static_assert(mount_vxfs::end == VXDRV_min_length(VXDRV_MOUNT_VXFS));
static_assert(dismount_vxfs::end <= VXDRV_min_length(VXDRV_DISMOUNT_VXFS));
static_assert(vxfs_sector_io::end <= VXDRV_min_length(VXDRV_VXFS_SECTOR_IO));
static_assert(get_power_fail::end <= VXDRV_min_length(VXDRV_GET_POWER_FAIL));
static_assert(clear_power_fail::end <= VXDRV_min_length(VXDRV_CLEAR_POWER_FAIL));
static_assert(clear_disk_info::end <= VXDRV_min_length(VXDRV_CLEAR_DISK_INFO));
static_assert(crypt_slot::end <= VXDRV_min_length(VXDRV_SET_CRYPT_SLOT));
static_assert(crypt_slot::end <= VXDRV_min_length(VXDRV_GET_CRYPT_SLOT));
static_assert(boot_handover::end <= VXDRV_min_length(VXDRV_SET_BOOT_HANDOVER));
static_assert(boot_handover::end <= VXDRV_min_length(VXDRV_GET_BOOT_HANDOVER));
static_assert(dump_callbacks::end <= VXDRV_min_length(VXDRV_GET_DUMP_CALLBACKS));

}  // namespace VXDRV_layout
