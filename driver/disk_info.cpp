// The information record: its codec and check, the start-up search, and the
// operations of the information commands. Raw I/O never runs under the disk
// lock: records are copied in and out of the extension under it.

#include "disk_info.h"

#include <cstdint>
#include <cstring>

#include "disk_chains.h"
#include "handover.h"
#include "record_lock.h"
#include "regions.h"
#include "utils.h"
#include "vaultrix/chain_records.h"
#include "vaultrix/le_bytes.h"

namespace {

using vxproto::le_load;
using vxproto::le_store;

namespace at {
// Byte offsets in the packed record, where fields follow each other without padding, so the 8-byte
// power_fail_first starts at the odd offset 19 and ends where power_fail_count begins, at 27.
constexpr ULONG signature = 0, version = 16, power_fail_state = 18, power_fail_first = 19,
                power_fail_count = 27, first_power_fail_sector = 31, disk_info = 39,
                reserved = 107, state = 116;
// Together the two asserts pin the nested encodings: disk_info must fill bytes 39 to 106 (68
// bytes) and state bytes 116 to 479 (364 bytes). A size change in either stops the build instead
// of shifting the on-disk layout.
static_assert(state + VXDRV_disk_state::size == VXDRV_INFO_RECORD_SIZE);
static_assert(reserved + 9 == state && disk_info + VXDRV_disk_info::size == reserved);
}  // namespace at

constexpr ULONG bad_record = VXDRV_STATUS_BAD_INFO_RECORD;

bool has_information(const vxdrv_device_extension* disk) { return disk->info_sector_count != 0; }

// The sector lists a record was found with, kept aside until it is accepted.
struct sector_lists {
    ULONG64 info[VXDRV_MAX_INFO_SECTORS];
    ULONG info_count;
    ULONG64 power_fail[VXDRV_MAX_INFO_SECTORS];
    ULONG power_fail_count;
};

// Copies the whole arrays, not just the used entries, so callers start from zero-initialised lists
// to leave zeros past the counts. The disk lock is not taken here; the record mutex is what covers
// these lists.
void store_lists(vxdrv_device_extension* disk, const sector_lists& lists) {
    std::memcpy(disk->info_sectors, lists.info, sizeof disk->info_sectors);
    disk->info_sector_count = lists.info_count;
    std::memcpy(disk->power_fail_sectors, lists.power_fail, sizeof disk->power_fail_sectors);
    disk->power_fail_sector_count = lists.power_fail_count;
}

// Fills only the caller's lists and record, so a failed attempt leaves the disk's own record
// fields and lists untouched. The order matters: the info chain gives the sectors to read, and the
// record read from them gives the start of the power-fail chain.
ULONG read_record_at(vxdrv_device_extension* disk, ULONG64 sector, sector_lists& lists,
                     vxdrv_info_record& record) {
    ULONG status = vxdrv_walk_chain(disk, sector, CHAIN_DISK_INFO, lists.info, &lists.info_count,
                                    VXDRV_MAX_INFO_SECTORS);
    if (status != 0) return status;
    UCHAR bytes[VXDRV_INFO_RECORD_SIZE];
    status = vxdrv_chain_io(disk, CHAIN_DISK_INFO, 1, lists.info, lists.info_count, bytes,
                            sizeof bytes);
    if (status != 0) return status;
    vxdrv_decode_info_record(bytes, record);
    // Judged before the power-fail chain is followed; the step's size once
    // its room is known.
    status = vxdrv_info_record_check(record, ~ULONG{0});
    if (status != 0) return status;
    // The start sector comes from the record just read, which is why its signature and version had
    // to pass first.
    status = vxdrv_walk_chain(disk, record.first_power_fail_sector, CHAIN_POWER_FAIL,
                              lists.power_fail, &lists.power_fail_count, VXDRV_MAX_INFO_SECTORS);
    if (status != 0) return status;
    // The second check applies the real room: with 4 power-fail sectors it is 4 x 120 = 480
    // checksums, so a recorded step of 481 sectors is refused here although it passed the first
    // check.
    return vxdrv_info_record_check(record,
                                   lists.power_fail_count * VXDRV_CHECKSUMS_PER_SECTOR);
}

// Sector 0 carries the client library's boot record: "Vaultrix " and a zero
// at byte 3, the info sector at byte 28.
bool marked_info_sector(vxdrv_device_extension* disk, ULONG64* sector) {
    UCHAR boot[VXDRV_SECTOR_SIZE];
    // A failed read counts as no mark, so the caller goes on to its sector search instead of
    // giving up.
    if (vxdrv_sector_io(disk, 1, 0, 1, boot) != 0) return false;
    // Ten bytes are compared, the nine of the text and the zero after it. The sector number at
    // byte 28 is taken as found; it is judged only when a record is read from there.
    if (std::memcmp(boot + 3, "Vaultrix \0", 10) != 0) return false;
    *sector = le_load<std::uint64_t>(boot + 28);
    return true;
}

// The sector lists of a new record: none 0, none listed twice in either.
ULONG check_new_lists(ULONG info_count, const ULONG64* info, ULONG power_fail_count,
                      const ULONG64* power_fail) {
    // Both counts are checked before the copies below, because the joined array has room for just
    // 2 x 64 entries.
    if (info_count == 0 || power_fail_count == 0) return VXDRV_STATUS_SECTOR_LIST;
    if (info_count > VXDRV_MAX_INFO_SECTORS || power_fail_count > VXDRV_MAX_INFO_SECTORS)
        return VXDRV_STATUS_BAD_LENGTH;
    ULONG64 all[2 * VXDRV_MAX_INFO_SECTORS];
    std::memcpy(all, info, info_count * sizeof(ULONG64));
    std::memcpy(all + info_count, power_fail, power_fail_count * sizeof(ULONG64));
    const ULONG n = info_count + power_fail_count;
    // Joining the lists lets one pass find repeats within a list and across both: info 5, 6 and
    // power-fail 6, 7 become 5, 6, 6, 7, and the pair at indexes 1 and 2 is refused. At most 128
    // entries are compared, so the quadratic loop stays small.
    for (ULONG i = 0; i < n; ++i) {
        if (all[i] == 0) return VXDRV_STATUS_BAD_INFO_SECTOR;
        for (ULONG j = i + 1; j < n; ++j)
            if (all[i] == all[j]) return VXDRV_STATUS_BAD_INFO_SECTOR;
    }
    return 0;
}

}  // namespace

void vxdrv_encode_info_record(const vxdrv_info_record& record,
                              UCHAR out[VXDRV_INFO_RECORD_SIZE]) {
    std::memcpy(out + at::signature, record.signature, 16);
    le_store<std::uint16_t>(out + at::version, record.version);
    out[at::power_fail_state] = record.power_fail_state;
    le_store<std::uint64_t>(out + at::power_fail_first, record.power_fail_first);
    le_store<std::uint32_t>(out + at::power_fail_count, record.power_fail_count);
    le_store<std::uint64_t>(out + at::first_power_fail_sector, record.first_power_fail_sector);
    vxproto::encode(record.disk_info, VXDRV_bytes<VXDRV_disk_info::size>(out + at::disk_info,
                                                                         VXDRV_disk_info::size));
    // The reserved bytes are carried both ways unchanged, so loading a record and writing it again
    // keeps whatever they held.
    std::memcpy(out + at::reserved, record.reserved, 9);
    vxproto::encode(record.state,
                    VXDRV_bytes<VXDRV_disk_state::size>(out + at::state, VXDRV_disk_state::size));
}

void vxdrv_decode_info_record(const UCHAR in[VXDRV_INFO_RECORD_SIZE], vxdrv_info_record& record) {
    std::memcpy(record.signature, in + at::signature, 16);
    record.version = le_load<std::uint16_t>(in + at::version);
    record.power_fail_state = in[at::power_fail_state];
    record.power_fail_first = le_load<std::uint64_t>(in + at::power_fail_first);
    record.power_fail_count = le_load<std::uint32_t>(in + at::power_fail_count);
    record.first_power_fail_sector = le_load<std::uint64_t>(in + at::first_power_fail_sector);
    vxproto::decode(VXDRV_const_bytes<VXDRV_disk_info::size>(in + at::disk_info,
                                                             VXDRV_disk_info::size),
                    record.disk_info);
    std::memcpy(record.reserved, in + at::reserved, 9);
    vxproto::decode(
        VXDRV_const_bytes<VXDRV_disk_state::size>(in + at::state, VXDRV_disk_state::size),
        record.state);
}

ULONG vxdrv_info_record_check(const vxdrv_info_record& record, ULONG power_fail_capacity) {
    if (std::memcmp(record.signature, VXDRV_INFO_SIGNATURE, 16) != 0) return bad_record;
    // Any low byte is accepted: 0x0100 and 0x01ff pass, 0x0200 does not.
    if ((record.version >> 8) != 1) return bad_record;
    if (record.power_fail_state > 2) return bad_record;
    // The step fields count only while a state is set; with state 0 they may hold anything. The
    // subtraction tests the end without wrapping: for a first sector of 2^64 - 5 it leaves 4, so a
    // count of 4 passes and 5 is refused.
    if (record.power_fail_state != 0 &&
        (record.power_fail_count > power_fail_capacity ||
         record.power_fail_count > ~ULONG64{0} - record.power_fail_first))
        return bad_record;
    if (!vxdrv_region_list_valid(&record.state)) return bad_record;
    return 0;
}

ULONG vxdrv_read_disk_info_at(vxdrv_device_extension* disk, ULONG64 sector) {
    sector_lists lists{};
    vxdrv_info_record record{};
    ULONG status = read_record_at(disk, sector, lists, record);
    if (status != 0) {
        // Only a record that was read but failed its check is printed; other errors, such as a
        // sector that holds no chain, return silently, which keeps the start-up search from
        // printing for each of them.
        if (status == bad_record)
            DbgPrint("VX: disk %lu: unusable information record at sector %llu\n",
                     static_cast<unsigned long>(disk->disk_number),
                     static_cast<unsigned long long>(sector));
        // The runs are kept, so a caller that wants them gone as well must clear again with
        // clear_runs set.
        vxdrv_clear_disk_info(disk, 0);
        return status;
    }
    store_lists(disk, lists);
    vxdrv_lock_disk(disk);
    disk->info = record;
    vxdrv_unlock_disk(disk);
    return 0;
}

ULONG vxdrv_load_disk_info(vxdrv_device_extension* disk) {
    VXDRV_disk_state old_runs{};
    if (vxdrv_apply_old_ept(disk->disk_number, &old_runs)) {
        // Clearing comes first because it would also wipe the runs set below. The sector count
        // stays 0, so this path returns success while the information commands still report that
        // there is no information.
        vxdrv_clear_disk_info(disk, 1);
        vxdrv_lock_disk(disk);
        disk->info.state = old_runs;
        vxdrv_unlock_disk(disk);
        return 0;
    }
    ULONG64 marked = 0;
    // A mark that leads to no usable record is not final: the search below still runs. It starts
    // at 1 because sector 0 is the boot record itself.
    if (marked_info_sector(disk, &marked) && vxdrv_read_disk_info_at(disk, marked) == 0) return 0;
    for (ULONG64 sector = 1; sector <= 62; ++sector)
        if (vxdrv_read_disk_info_at(disk, sector) == 0) return 0;
    // Each failed attempt kept the runs, so they are dropped here. The errors of the single
    // attempts are not passed on.
    vxdrv_clear_disk_info(disk, 1);
    return VXDRV_STATUS_NO_DISK_INFO;
}

ULONG vxdrv_create_disk_info(vxdrv_device_extension* disk, ULONG info_count,
                             const ULONG64* info_sectors, ULONG power_fail_count,
                             const ULONG64* power_fail_sectors, ULONG clear_runs,
                             const VXDRV_disk_info& disk_info) {
    // Checked before the clear, so a refused request leaves the present record and lists as they
    // were.
    ULONG status = check_new_lists(info_count, info_sectors, power_fail_count, power_fail_sectors);
    if (status != 0) return status;
    vxdrv_clear_disk_info(disk, clear_runs);
    sector_lists lists{};
    std::memcpy(lists.info, info_sectors, info_count * sizeof(ULONG64));
    lists.info_count = info_count;
    std::memcpy(lists.power_fail, power_fail_sectors, power_fail_count * sizeof(ULONG64));
    lists.power_fail_count = power_fail_count;
    // The lists must be in the extension before vxdrv_write_disk_info runs, since that call is
    // given only the disk and writes over its info sectors.
    store_lists(disk, lists);

    status = vxdrv_format_chain(disk, CHAIN_DISK_INFO, info_sectors, info_count);
    if (status == 0)
        status = vxdrv_format_chain(disk, CHAIN_POWER_FAIL, power_fail_sectors, power_fail_count);
    // Fields not set here, such as the power-fail step and the reserved bytes, are zero from the
    // clear above. The runs are the exception: without clear_runs they survive it and are written
    // into the new record.
    if (status == 0) {
        vxdrv_lock_disk(disk);
        std::memcpy(disk->info.signature, VXDRV_INFO_SIGNATURE, 16);
        disk->info.version = VXDRV_INFO_VERSION;
        disk->info.power_fail_state = 0;
        // The first listed sector becomes the head of the power-fail chain, which is where
        // read_record_at starts following it at the next load.
        disk->info.first_power_fail_sector = power_fail_sectors[0];
        disk->info.disk_info = disk_info;
        vxdrv_unlock_disk(disk);
        status = vxdrv_write_disk_info(disk);
    }
    if (status != 0) vxdrv_clear_disk_info(disk, 0);
    return status;
}

// Changes memory only, nothing on disk. It takes the disk lock itself, and the callers here
// release theirs before calling. The runs are copied out first because the whole record is reset
// in one assignment.
void vxdrv_clear_disk_info(vxdrv_device_extension* disk, ULONG clear_runs) {
    vxdrv_lock_disk(disk);
    vxdrv_info_record& info = disk->info;
    VXDRV_disk_state runs = info.state;
    info = vxdrv_info_record{};
    if (!clear_runs) info.state = runs;
    vxdrv_unlock_disk(disk);
    store_lists(disk, sector_lists{});
}

ULONG vxdrv_erase_disk_info(vxdrv_device_extension* disk) {
    vxdrv_assert_record_locked(disk);
    if (!has_information(disk)) return 0;
    vxdrv_lock_disk(disk);
    const UCHAR power_fail_state = disk->info.power_fail_state;
    vxdrv_unlock_disk(disk);
    if (power_fail_state != 0) return VXDRV_STATUS_POWER_FAIL_PENDING;
    // The scratch sector is shared with the chain code, so it is zeroed and used only while the
    // record mutex is held.
    RtlZeroMemory(disk->scratch_sector, VXDRV_SECTOR_SIZE);
    ULONG status = 0;
    // The status is captured by reference and shared by both calls below: once a write fails, the
    // rest of that list and the whole next list are skipped, and the first error is the one
    // returned.
    const auto erase = [&](const ULONG64* sectors, ULONG count) {
        for (ULONG i = 0; i < count && status == 0; ++i)
            status = vxdrv_sector_io(disk, 0, sectors[i], 1, disk->scratch_sector);
    };
    erase(disk->info_sectors, disk->info_sector_count);
    erase(disk->power_fail_sectors, disk->power_fail_sector_count);
    // Returning before the clear keeps both lists in memory, so a repeated command still knows
    // which sectors to zero and starts again from the first.
    if (status != 0) return status;
    vxdrv_clear_disk_info(disk, 0);
    disk->record_dirty = 0;
    return 0;
}

// Without information both outputs are left unwritten. The limit follows from the power-fail list:
// 2 sectors give 2 x 120 = 240 sectors for one conversion step.
ULONG vxdrv_get_disk_info(vxdrv_device_extension* disk, VXDRV_disk_info* disk_info,
                          ULONG* conversion_limit) {
    if (!has_information(disk)) return VXDRV_STATUS_NO_DISK_INFO;
    vxdrv_lock_disk(disk);
    *disk_info = disk->info.disk_info;
    *conversion_limit = vxdrv_pf_capacity(disk);
    vxdrv_unlock_disk(disk);
    return 0;
}

ULONG vxdrv_set_disk_info(vxdrv_device_extension* disk, const VXDRV_disk_info& disk_info) {
    if (!has_information(disk)) return VXDRV_STATUS_NO_DISK_INFO;
    vxdrv_lock_disk(disk);
    const VXDRV_disk_info before = disk->info.disk_info;
    disk->info.disk_info = disk_info;
    vxdrv_unlock_disk(disk);
    // The write takes the record from the extension, so the new value has to be stored first; the
    // lock is released because no raw I/O runs under it.
    ULONG status = vxdrv_write_disk_info(disk);
    if (status != 0) {
        // Only the field this command changed goes back, so nothing another
        // holder of the lock changed meanwhile is lost.
        vxdrv_lock_disk(disk);
        disk->info.disk_info = before;
        vxdrv_unlock_disk(disk);
    }
    return status;
}

ULONG vxdrv_get_info_sectors(vxdrv_device_extension* disk, ULONG* info_count,
                             ULONG64* info_sectors, ULONG* power_fail_count,
                             ULONG64* power_fail_sectors) {
    if (!has_information(disk)) return VXDRV_STATUS_NO_DISK_INFO;
    *info_count = disk->info_sector_count;
    // The full array is copied whatever the count is, so both of the caller's buffers need room
    // for 64 entries even when few are in use.
    std::memcpy(info_sectors, disk->info_sectors, sizeof disk->info_sectors);
    *power_fail_count = disk->power_fail_sector_count;
    std::memcpy(power_fail_sectors, disk->power_fail_sectors, sizeof disk->power_fail_sectors);
    return 0;
}
