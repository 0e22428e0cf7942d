// Recovery of an interrupted conversion step from its saved checksums, the
// live form of it behind VXDRV_CLEAR_POWER_FAIL.

#include "power_fail.h"

#include "bootkey.h"
#include "conversion.h"
#include "disk_chains.h"
#include "readwrite.h"
#include "record_lock.h"
#include "utils.h"

namespace {

struct recorded_step {
    UCHAR state;
    ULONG64 first;
    ULONG count;
};

recorded_step read_recorded(vxdrv_device_extension* disk) {
    vxdrv_lock_disk(disk);
    const recorded_step r{disk->info.power_fail_state, disk->info.power_fail_first,
                          disk->info.power_fail_count};
    vxdrv_unlock_disk(disk);
    return r;
}

void set_recorded(vxdrv_device_extension* disk, const recorded_step& r) {
    vxdrv_set_power_fail(disk, r.state, r.first, r.count);
}

// Clears the recorded step and writes the record; puts it back when the
// write fails, so the step stays recorded in memory as it is on disk.
ULONG commit_cleared(vxdrv_device_extension* disk, const recorded_step& r) {
    set_recorded(disk, recorded_step{0, 0, 0});
    const ULONG status = vxdrv_write_disk_info(disk);
    if (status != 0) set_recorded(disk, r);
    return status;
}

// Step 5 for one sector: a sector whose checksum differs was rewritten by
// the step and is crypted back; it must then match.
ULONG restore_sector(vxdrv_device_extension* disk, vxdrv_key_snapshot key, USHORT direction,
                     ULONG64 sector, ULONG checksum, UCHAR* buffer) {
    ULONG status = vxdrv_sector_io(disk, 1, sector, 1, buffer);
    if (status != 0) return status;
    if (vxdrv_sector_checksum(buffer) == checksum) return 0;
    status = vxdrv_alg_crypt_blocks(key.index, direction, key.handle, static_cast<ULONG>(sector), 1,
                                    buffer);
    if (status != 0) return status;
    if (vxdrv_sector_checksum(buffer) != checksum) return VXDRV_STATUS_CHECKSUM_MISMATCH;
    return vxdrv_sector_io(disk, 0, sector, 1, buffer);
}

// The disk's own record sectors can lie inside a step (in a reserved region
// of the volume). The step never converts them but rewrites them after it
// took its checksums, so they are never turned back. Record mutex held.
bool record_sector(const vxdrv_device_extension* disk, ULONG64 sector) {
    for (ULONG i = 0; i < disk->info_sector_count; ++i)
        if (disk->info_sectors[i] == sector) return true;
    for (ULONG i = 0; i < disk->power_fail_sector_count; ++i)
        if (disk->power_fail_sectors[i] == sector) return true;
    return false;
}

ULONG restore_sectors(vxdrv_device_extension* disk, const recorded_step& r) {
    auto* checksums = static_cast<ULONG*>(vxdrv_alloc(SIZE_T{r.count} * sizeof(ULONG)));
    auto* sector = static_cast<UCHAR*>(vxdrv_alloc(VXDRV_SECTOR_SIZE));
    ULONG status = (checksums && sector) ? 0 : VXDRV_STATUS_NO_MEMORY;
    if (status == 0) status = vxdrv_pf_read_checksums(disk, r.count, checksums);
    const vxdrv_key_snapshot key = vxdrv_boot_key_snapshot();
    // The opposite of the step's direction: an encrypting step is decrypted.
    const USHORT direction = r.state == 1 ? 0 : 1;
    for (ULONG i = 0; status == 0 && i < r.count; ++i)
        if (!record_sector(disk, r.first + i))
            status = restore_sector(disk, key, direction, r.first + i, checksums[i], sector);
    vxdrv_free(checksums);
    vxdrv_free(sector);
    return status;
}

}  // namespace

void vxdrv_set_power_fail(vxdrv_device_extension* disk, UCHAR state, ULONG64 first, ULONG count) {
    vxdrv_lock_disk(disk);
    disk->info.power_fail_state = state;
    disk->info.power_fail_first = first;
    disk->info.power_fail_count = count;
    vxdrv_unlock_disk(disk);
}

ULONG vxdrv_recover_power_fail(vxdrv_device_extension* disk) {
    vxdrv_assert_record_locked(disk);
    const vxdrv_key_snapshot key = vxdrv_boot_key_snapshot();
    if (!vxdrv_has_key(key)) return VXDRV_STATUS_NO_KEY;
    const recorded_step r = read_recorded(disk);
    if (r.state == 0) return VXDRV_STATUS_SUCCESS;
    if (r.count == 0) return commit_cleared(disk, r);
    // A loaded record was checked against the room; one set otherwise is not trusted.
    if (r.count > vxdrv_pf_capacity(disk)) return VXDRV_STATUS_BAD_INFO_RECORD;
    ULONG status = restore_sectors(disk, r);
    // The restored sectors reach the medium before the record stops naming them.
    if (status == 0) status = vxdrv_flush_disk(disk);
    if (status != 0) return status;
    return commit_cleared(disk, r);
}

ULONG vxdrv_flush_dirty_record(vxdrv_device_extension* disk) {
    vxdrv_assert_record_locked(disk);
    if (!disk->record_dirty) return VXDRV_STATUS_SUCCESS;
    const ULONG status = vxdrv_write_disk_info(disk);
    if (status == 0) disk->record_dirty = 0;
    return status;
}

ULONG vxdrv_clear_power_fail(vxdrv_device_extension* disk) {
    if (vxdrv_try_lock_record(disk) != 0) return VXDRV_STATUS_BUSY;
    ULONG status = vxdrv_flush_dirty_record(disk);
    const recorded_step r = read_recorded(disk);
    bool held = false;
    if (status == 0 && r.state != 0 && r.count != 0) {
        vxdrv_lock_disk(disk);
        status = disk->conversion_count != 0 || disk->vxfs_transfers != 0
                     ? VXDRV_STATUS_BUSY
                     : vxdrv_range_conflicts(disk, r.first, r.count);
        if (status == 0) {
            disk->conversion_first = r.first;
            disk->conversion_count = r.count;
            held = true;
        }
        vxdrv_unlock_disk(disk);
    }
    if (status == 0) status = vxdrv_recover_power_fail(disk);
    if (held) {
        vxdrv_lock_disk(disk);
        disk->conversion_first = 0;
        disk->conversion_count = 0;
        vxdrv_unlock_disk(disk);
        vxdrv_release_pending(disk);
    }
    vxdrv_unlock_record(disk);
    return status;
}

