#pragma once
// The crypt work list: what the drive crypt table wants of each partition
// against what the driver has already encrypted, as encrypt and decrypt items
// run by run. Everything here works on plain data (partition entries, the
// disk's recorded runs, the 26-entry table) so the disk manager only gathers
// the data from the driver and carries the list out.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vaultrix/driver_records.h"
#include "vxlx/crypt_letter.h"
#include "win32/types.h"

inline constexpr std::uint32_t VXLX_ERROR_CRYPT_LIST_FULL = 0xE005000A;
inline constexpr std::size_t VXLX_CRYPT_WORK_ROOM = 500;
// Partitions read per disk; a disk with more has only its first ones listed.
inline constexpr std::size_t VXLX_CRYPT_MAX_PARTITIONS = 30;
inline constexpr std::size_t VXLX_DRIVE_STATE_COUNT = 26;

// A drive state byte is one of these OR-ed with the letter's index (a = 0).
inline constexpr BYTE VXLX_DRIVE_NOT_ENCRYPTED = 0x80;
inline constexpr BYTE VXLX_DRIVE_ENCRYPTED = 0xC0;             // one run is the partition
inline constexpr BYTE VXLX_DRIVE_FIRST_TENTH_ENCRYPTED = 0xA0;
inline constexpr BYTE VXLX_DRIVE_PARTLY_ENCRYPTED = 0xE0;
inline constexpr BYTE VXLX_DRIVE_OTHER_KEY = 0x20;             // runs under another key

#pragma pack(push, 1)
struct VXLX_crypt_work_item {
    BYTE drive_letter;  // of the partition the item belongs to; 0 outside every partition
    DWORD disk;
    DWORD encrypt;      // 1 encrypt, 0 decrypt
    std::uint64_t first;
    DWORD count;
};
#pragma pack(pop)
static_assert(sizeof(VXLX_crypt_work_item) == 21);
static_assert(offsetof(VXLX_crypt_work_item, disk) == 1);
static_assert(offsetof(VXLX_crypt_work_item, encrypt) == 5);
static_assert(offsetof(VXLX_crypt_work_item, first) == 9);
static_assert(offsetof(VXLX_crypt_work_item, count) == 17);

// Sectors [first, first + count); the end saturates at 2^64 - 1.
struct VXLX_sector_range {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t end() const noexcept;
};

// What the list builder needs to know of one disk, in the driver's order.
// `runs` and `partitions` are borrowed; the builder sorts its own copies.
struct VXLX_crypt_disk_layout {
    DWORD disk = 0;
    bool uses_current_key = true;
    bool can_hold_disk_info = true;
    std::span<const VXDRV_sector_run> runs;              // the crypt region list
    std::span<const VXDRV_partition_entry> partitions;   // only the first 30 count
};

// Orders the entries of non-zero size by first sector; entries of size 0
// go after them, in their former order.
void sort_partitions(std::span<VXDRV_partition_entry> entries);
void sort_sector_runs(std::span<VXDRV_sector_run> runs);

// The run the table wants of the partition: from its first sector, the low
// 32 bits of its size (mode 2), a tenth of them (mode 1), else none. The
// first entry whose letter is not 0 and matches the partition's, ignoring
// case, decides; no entry wants nothing.
VXDRV_sector_run get_letter_crypt_run(const VXDRV_partition_entry& partition,
                                      std::span<const VXLX_crypt_letter> table);

// `runs` sorted by first sector. Both append to `out` from `used` on and
// return how many items they added; an item beyond out.size() throws
// VXLX_ERROR_CRYPT_LIST_FULL.
// The parts of `range` no run covers, as encrypt items.
std::size_t add_encrypt_items(BYTE letter, DWORD disk, std::span<const VXDRV_sector_run> runs,
                              VXLX_sector_range range, std::span<VXLX_crypt_work_item> out,
                              std::size_t used);
// The parts of `range` runs cover, one decrypt item per overlapping run.
std::size_t add_decrypt_items(BYTE letter, DWORD disk, std::span<const VXDRV_sector_run> runs,
                              VXLX_sector_range range, std::span<VXLX_crypt_work_item> out,
                              std::size_t used);

// The whole list over the disks in order (traced as it goes): per
// partition what the table wants and is not encrypted yet, then the
// encrypted rest of the partition and the encrypted gap before it, and
// after the last partition the encrypted runs beyond it. Disks under
// another key or without room for disk information are skipped. Returns
// the item count; more than out.size() items throw VXLX_ERROR_CRYPT_LIST_FULL.
std::size_t build_crypt_work_list(std::span<const VXLX_crypt_disk_layout> disks,
                                  std::span<const VXLX_crypt_letter> table,
                                  std::span<VXLX_crypt_work_item> out);

// One state byte per lettered partition of non-zero size, in disk and
// partition order as given (not sorted), until all 26 are filled; the rest
// are 0. A partition's byte follows the runs that overlap it in list order,
// each taken only as far as it lies inside the partition: exactly the
// partition, exactly its first tenth, or anything else (which ends the
// search); none, or no runs on the disk, is not encrypted.
void fill_drive_crypt_states(std::span<const VXLX_crypt_disk_layout> disks,
                             std::span<std::uint8_t, VXLX_DRIVE_STATE_COUNT> states);
