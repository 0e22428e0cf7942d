// One conversion step: refusals, the conversion range that holds reads and
// writes back, the raw read, checksums, power-fail record, write-back of the
// changed sectors and the commit. A failure after the power-fail record is
// undone through the recovery, so the disk never keeps a half-done step.

#include "conversion.h"

#include <algorithm>

#include "bootkey.h"
#include "disk_chains.h"
#include "power_fail.h"
#include "raw_retry.h"
#include "readwrite.h"
#include "record_lock.h"
#include "regions.h"
#include "utils.h"

namespace {

bool bit(const UCHAR* map, ULONG i) { return (map[i / 8] >> (i % 8)) & 1; }
void set_bit(UCHAR* map, ULONG i) { map[i / 8] |= static_cast<UCHAR>(1u << (i % 8)); }

bool any_bit(const UCHAR* map, ULONG count) {
    for (ULONG i = 0; i < count; ++i)
        if (bit(map, i)) return true;
    return false;
}

// The reserved regions as they are now, in a pool copy the caller frees.
// The array may be swapped while we allocate, so the count is checked again.
bool copy_reserved(vxdrv_device_extension* disk, VXDRV_sector_run** out, ULONG* count) {
    *out = nullptr;
    *count = 0;
    for (;;) {
        vxdrv_lock_disk(disk);
        const ULONG wanted = disk->reserved_region_count;
        vxdrv_unlock_disk(disk);
        if (wanted == 0) return true;
        auto* copy =
            static_cast<VXDRV_sector_run*>(vxdrv_alloc(SIZE_T{wanted} * sizeof(VXDRV_sector_run)));
        if (!copy) return false;
        vxdrv_lock_disk(disk);
        const bool same = disk->reserved_region_count == wanted;
        if (same) RtlCopyMemory(copy, disk->reserved_regions, SIZE_T{wanted} * sizeof *copy);
        vxdrv_unlock_disk(disk);
        if (same) {
            *out = copy;
            *count = wanted;
            return true;
        }
        vxdrv_free(copy);
    }
}

bool reserved(const VXDRV_sector_run* regions, ULONG count, ULONG64 sector) {
    for (ULONG i = 0; i < count; ++i)
        if (sector >= regions[i].first && sector - regions[i].first < regions[i].count) return true;
    return false;
}

// The sectors of a step to convert, marked in `changed`, crypted on the
// crypt workers: each slice crypts the marked sectors of its own span, in
// batches that never cross a 2^32 boundary (block numbers are the low 32
// bits of each sector).
struct convert_work {
    vxdrv_key_snapshot key;
    ULONG encrypt;
    ULONG64 first;  // the buffer's first sector
    UCHAR* buffer;
    const UCHAR* changed;
};

ULONG convert_slice(void* context, ULONG from, ULONG n) {
    const auto* work = static_cast<const convert_work*>(context);
    ULONG i = from;
    const ULONG end = from + n;
    while (i < end) {
        if (!bit(work->changed, i)) {
            ++i;
            continue;
        }
        ULONG stop = i + 1;
        while (stop < end && bit(work->changed, stop) &&
               static_cast<ULONG>(work->first + stop) != 0)
            ++stop;
        const ULONG status = vxdrv_alg_crypt_blocks(
            work->key.index, work->encrypt ? 1 : 0, work->key.handle,
            static_cast<ULONG>(work->first + i), stop - i,
            work->buffer + SIZE_T{i} * VXDRV_SECTOR_SIZE);
        if (status != 0) return status;
        i = stop;
    }
    return 0;
}

// Marks in `changed` the sectors not yet in the wanted state and not in a
// reserved region (copied under the disk lock); 1 when any is marked.
ULONG mark_wanted(vxdrv_device_extension* disk, const VXDRV_disk_state* runs, ULONG encrypt,
                  ULONG64 first, ULONG count, UCHAR* changed, ULONG* status) {
    VXDRV_sector_run* regions = nullptr;
    ULONG region_count = 0;
    if (!copy_reserved(disk, &regions, &region_count)) {
        *status = VXDRV_STATUS_NO_MEMORY;
        return 0;
    }
    ULONG any = 0;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG64 s = first + i;
        if (reserved(regions, region_count, s)) continue;
        if ((vxdrv_region_list_contains(runs, s) != 0) == (encrypt != 0)) continue;
        set_bit(changed, i);
        any = 1;
    }
    vxdrv_free(regions);
    *status = 0;
    return any;
}

// A step's crypt, handed to the workers while the step waits for its disk.
struct convert_job {
    convert_work work;
    vxdrv_sliced_job sliced;
};

// Marks the sectors to convert in `changed` (zeroed by the caller) and
// queues their crypt; *status is 0 or why nothing was queued.
ULONG queue_convert(convert_job& job, vxdrv_device_extension* disk, const VXDRV_disk_state* runs,
                    ULONG encrypt, ULONG64 first, ULONG count, UCHAR* buffer, UCHAR* changed,
                    ULONG* status) {
    const ULONG any = mark_wanted(disk, runs, encrypt, first, count, changed, status);
    if (*status != 0) return 0;
    job.work = convert_work{vxdrv_boot_key_snapshot(), encrypt, first, buffer, changed};
    vxdrv_queue_sliced(&job.sliced, any ? count : 0, convert_slice, &job.work);
    return any;
}

// The disk's step buffer, made at its first step with room for the
// conversion limit and kept until the disk goes, so steps do not allocate
// and fault in megabytes each time. Record mutex held.
UCHAR* step_buffer(vxdrv_device_extension* disk, ULONG count) {
    if (disk->step_buffer && disk->step_buffer_sectors >= count) return disk->step_buffer;
    vxdrv_release_step_buffer(disk);
    const ULONG sectors = std::max(count, vxdrv_pf_capacity(disk));
    disk->step_buffer = static_cast<UCHAR*>(vxdrv_alloc(SIZE_T{sectors} * VXDRV_SECTOR_SIZE));
    if (disk->step_buffer) disk->step_buffer_sectors = sectors;
    return disk->step_buffer;
}

bool overlaps_conversion(const vxdrv_device_extension* disk, ULONG64 first, ULONG count) {
    const ULONG64 range_first = disk->conversion_first;
    const ULONG range_count = disk->conversion_count;
    if (range_count == 0 || count == 0) return false;
    return first < range_first + range_count && range_first < first + count;
}

struct step {
    vxdrv_device_extension* disk;
    ULONG encrypt;
    ULONG64 first;
    ULONG count;
    UCHAR* bitmap;
    UCHAR* buffer;
    UCHAR changed[VXDRV_STEP_BITMAP_BYTES];
    UCHAR checksums[VXDRV_STEP_BITMAP_BYTES * 8 * 4];  // 4 bytes a sector
};

ULONG refusal(vxdrv_device_extension* disk, ULONG count) {
    if (count > vxdrv_pf_capacity(disk)) return VXDRV_STATUS_RUN_TOO_LONG;
    const vxdrv_key_snapshot key = vxdrv_boot_key_snapshot();
    if (!vxdrv_has_key(key)) return VXDRV_STATUS_NO_KEY;
    vxdrv_lock_disk(disk);
    const UCHAR state = disk->info.power_fail_state;
    const ULONG runs = disk->info.state.count;
    vxdrv_unlock_disk(disk);
    if (state != 0 || vxdrv_flush_dirty_record(disk) != 0) return VXDRV_STATUS_POWER_FAIL_PENDING;
    if (runs >= VXDRV_MAX_RUNS) return VXDRV_STATUS_REGIONS_FULL;
    return VXDRV_STATUS_SUCCESS;
}

// Step 6: the conversion range, unless something already touches the step.
ULONG claim_range(vxdrv_device_extension* disk, ULONG64 first, ULONG count) {
    vxdrv_lock_disk(disk);
    ULONG status = VXDRV_STATUS_SUCCESS;
    if (disk->conversion_count != 0 || disk->vxfs_transfers != 0)
        status = VXDRV_STATUS_BUSY;
    else
        status = vxdrv_range_conflicts(disk, first, count);
    if (status == VXDRV_STATUS_SUCCESS) {
        disk->conversion_first = first;
        disk->conversion_count = count;
    }
    vxdrv_unlock_disk(disk);
    return status;
}

void release_range(vxdrv_device_extension* disk) {
    vxdrv_lock_disk(disk);
    disk->conversion_first = 0;
    disk->conversion_count = 0;
    vxdrv_unlock_disk(disk);
    vxdrv_release_pending(disk);
}

// Writes sectors [from, to) back: one request, or sector by sector when the
// read needed that or the request fails; failures are marked in the bitmap.
void write_span(step& s, ULONG sector_mode, ULONG from, ULONG to) {
    UCHAR* data = s.buffer + SIZE_T{from} * VXDRV_SECTOR_SIZE;
    if (sector_mode == 0 && vxdrv_sector_io(s.disk, 0, s.first + from, to - from, data) == 0)
        return;
    for (ULONG i = from; i < to; ++i) {
        if (vxdrv_sector_io(s.disk, 0, s.first + i, 1,
                            s.buffer + SIZE_T{i} * VXDRV_SECTOR_SIZE) != 0)
            set_bit(s.bitmap, i);
    }
}

// Only the sectors the step changed go back to the disk, so a sector it did
// not convert (reserved, or already in the wanted state) is never written
// over with what it held at the read.
bool write_back(step& s, ULONG sector_mode) {
    ULONG i = 0;
    while (i < s.count) {
        if (!bit(s.changed, i)) {
            ++i;
            continue;
        }
        ULONG end = i + 1;
        while (end < s.count && bit(s.changed, end)) ++end;
        write_span(s, sector_mode, i, end);
        i = end;
    }
    return !any_bit(s.bitmap, s.count);
}

// Steps 8-11 with the range held.
ULONG convert_range(step& s) {
    const ULONG mode = vxdrv_raw_io_retry(s.disk, 1, s.first, s.count, s.buffer, s.bitmap, 0);
    if (any_bit(s.bitmap, s.count)) return VXDRV_STATUS_READ_FAILED;

    // The checksums are of the sectors as read; the crypt then runs on the
    // workers while this thread flushes and writes the checksums, which only
    // the disk's order constrains, not the bytes in memory.
    vxdrv_pf_checksums(s.buffer, s.count, s.checksums);
    vxdrv_lock_disk(s.disk);
    const VXDRV_disk_state runs = s.disk->info.state;
    vxdrv_unlock_disk(s.disk);
    ULONG crypt_status = 0;
    convert_job job;
    queue_convert(job, s.disk, &runs, s.encrypt, s.first, s.count, s.buffer, s.changed,
                  &crypt_status);

    // The checksums must describe the medium: a write the disk acknowledged
    // from its cache before the step could otherwise be lost in a cut and
    // leave a sector that matches neither its checksum nor its conversion.
    ULONG status = vxdrv_flush_disk(s.disk);
    if (status == 0) status = vxdrv_pf_write_checksums(s.disk, s.count, s.checksums);
    if (crypt_status == 0) crypt_status = vxdrv_finish_sliced(&job.sliced);
    if (status != 0) return status;
    if (crypt_status != 0) return crypt_status;

    vxdrv_set_power_fail(s.disk, s.encrypt ? 1 : 2, s.first, s.count);
    status = vxdrv_write_disk_info(s.disk);
    if (status != 0) return status;

    // The converted sectors must be on the medium before the commit clears
    // the record that could turn them back.
    if (!write_back(s, mode) || vxdrv_flush_disk(s.disk) != 0) {
        vxdrv_recover_power_fail(s.disk);
        return VXDRV_STATUS_WRITE_FAILED;
    }

    vxdrv_lock_disk(s.disk);
    VXDRV_disk_state next = s.disk->info.state;
    status = s.encrypt ? vxdrv_region_list_add(&next, s.first, s.count)
                       : vxdrv_region_list_remove(&next, s.first, s.count);
    if (status == 0) {
        s.disk->info.state = next;
        s.disk->info.power_fail_state = 0;
        s.disk->info.power_fail_first = 0;
        s.disk->info.power_fail_count = 0;
    }
    vxdrv_unlock_disk(s.disk);
    if (status != 0) {
        // The runs changed under the step and have no room: undo it.
        vxdrv_recover_power_fail(s.disk);
        return status;
    }
    status = vxdrv_write_disk_info(s.disk);
    if (status != 0) s.disk->record_dirty = 1;
    return status;
}

}  // namespace

ULONG vxdrv_convert_buffer(vxdrv_device_extension* disk, const VXDRV_disk_state* runs,
                           ULONG encrypt, ULONG64 first, ULONG count, PVOID buffer,
                           UCHAR* changed, ULONG* status) {
    UCHAR* marks = changed;
    if (!marks) {
        marks = static_cast<UCHAR*>(vxdrv_alloc((SIZE_T{count} + 7) / 8));
        if (!marks) {
            if (status) *status = VXDRV_STATUS_NO_MEMORY;
            return 0;
        }
        RtlZeroMemory(marks, (SIZE_T{count} + 7) / 8);
    }
    ULONG result = 0;
    convert_job job;
    const ULONG any = queue_convert(job, disk, runs, encrypt, first, count,
                                    static_cast<UCHAR*>(buffer), marks, &result);
    if (result == 0) result = vxdrv_finish_sliced(&job.sliced);
    if (!changed) vxdrv_free(marks);
    if (status) *status = result;
    return any;
}

ULONG vxdrv_crypt_sectors(vxdrv_device_extension* disk, ULONG encrypt, ULONG64 first,
                          ULONG count, UCHAR* bitmap) {
    if (count == 0) return VXDRV_STATUS_SUCCESS;
    if (first > ~ULONG64(0) - count) return VXDRV_STATUS_BAD_LENGTH;
    if (vxdrv_try_lock_record(disk) != 0) return VXDRV_STATUS_BUSY;

    ULONG status = refusal(disk, count);
    step* s = nullptr;
    if (status == 0) {
        s = static_cast<step*>(vxdrv_alloc(sizeof(step)));
        if (s) {
            RtlZeroMemory(s, sizeof *s);
            s->disk = disk;
            s->encrypt = encrypt;
            s->first = first;
            s->count = count;
            s->bitmap = bitmap;
            s->buffer = step_buffer(disk, count);
        }
        if (!s || !s->buffer) status = VXDRV_STATUS_NO_MEMORY;
    }
    if (status == 0) {
        RtlZeroMemory(bitmap, (count + 7) / 8);
        status = claim_range(disk, first, count);
        if (status == 0) {
            status = convert_range(*s);
            release_range(disk);
        }
    }
    vxdrv_free(s);
    vxdrv_unlock_record(disk);
    return status;
}


void vxdrv_release_step_buffer(vxdrv_device_extension* disk) {
    vxdrv_free(disk->step_buffer);
    disk->step_buffer = nullptr;
    disk->step_buffer_sectors = 0;
}

ULONG vxdrv_vxfs_sector_io(vxdrv_device_extension* disk, ULONG read, ULONG64 first, ULONG count,
                           PVOID buffer) {
    for (;;) {
        vxdrv_lock_disk(disk);
        const bool waits = overlaps_conversion(disk, first, count);
        if (!waits) ++disk->vxfs_transfers;
        vxdrv_unlock_disk(disk);
        if (!waits) break;
        // A step lasts one read and one write of its range: poll its end.
        LARGE_INTEGER interval;
        interval.QuadPart = -10 * 1000;  // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    const ULONG status = vxdrv_sector_io(disk, read, first, count, buffer);
    vxdrv_lock_disk(disk);
    --disk->vxfs_transfers;
    vxdrv_unlock_disk(disk);
    return status;
}
