// Commands over the driver-wide state: the version, the disk list, the
// sector locator, the boot flags, the crypt slots and the hand-over values.
// Everything they read or change is guarded by the driver-wide spin lock,
// held only while bytes are copied.

#include <cstring>

#include "command_fields.h"
#include "commands.h"
#include "utils.h"
#include "vaultrix/driver_layouts.h"
#include "vaultrix/driver_records.h"

namespace layout = VXDRV_layout;
using namespace vxdrv_fields;

// The handlers here ignore both length arguments, so the buffer must already cover the command's
// whole layout. No lock is needed for two constants.
ULONG vxdrv_cmd_get_version(UCHAR* buffer, ULONG, ULONG) {
    put_u32(buffer, layout::get_version::version, VXDRV_VERSION);
    put_u32(buffer, layout::get_version::version_word2, VXDRV_VERSION_WORD2);
    return VXDRV_STATUS_SUCCESS;
}

// Only the first count entries of the table are written; the rest of the buffer stays as it came
// in.
ULONG vxdrv_cmd_get_disks(UCHAR* buffer, ULONG, ULONG) {
    ULONG numbers[VXDRV_MAX_DISKS];
    const ULONG count = vxdrv_list_disks(numbers, VXDRV_MAX_DISKS);
    put_u32(buffer, layout::get_disks::count, count);
    for (ULONG i = 0; i < count; ++i) put_u32(buffer, layout::get_disks::numbers + 4 * i, numbers[i]);
    return VXDRV_STATUS_SUCCESS;
}

// ---- the sector locator ---------------------------------------------------------------

ULONG vxdrv_cmd_sector_locator(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::sector_locator;
    // Mode 1 arms; every other value disarms and leaves the disk, the pattern and the located
    // table alone, so results can still be fetched afterwards.
    const bool arm = u32(buffer, at::mode) == 1;
    vxdrv_lock_global();
    if (arm) {
        // Old results are wiped in the same lock hold that changes disk and pattern, so a reader
        // never sees hits of an earlier search beside the new pattern.
        RtlZeroMemory(vxdrv_globals.located, sizeof vxdrv_globals.located);
        vxdrv_globals.locator_disk = u32(buffer, at::disk);
        RtlCopyMemory(vxdrv_globals.locator_pattern, buffer + at::pattern, VXDRV_SECTOR_SIZE);
    }
    vxdrv_globals.locator_armed = arm ? 1 : 0;
    vxdrv_unlock_global();
    return VXDRV_STATUS_SUCCESS;
}

ULONG vxdrv_cmd_get_located_sectors(UCHAR* buffer, ULONG, ULONG) {
    // The table is copied to the stack so that the encoding runs after the lock is released.
    VXDRV_located_sector located[VXDRV_LOCATED_SECTORS];
    vxdrv_lock_global();
    std::memcpy(located, vxdrv_globals.located, sizeof located);
    vxdrv_unlock_global();
    // Every slot is encoded, used or not, so the answer has a fixed size.
    for (ULONG i = 0; i < VXDRV_LOCATED_SECTORS; ++i) {
        const std::size_t at = layout::get_located_sectors::table + i * VXDRV_located_sector::size;
        vxproto::encode(located[i], bytes_at<VXDRV_located_sector::size>(buffer, at));
    }
    return VXDRV_STATUS_SUCCESS;
}

// ---- boot flags and hand-over values --------------------------------------------------

ULONG vxdrv_cmd_boot_flags(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::boot_flags;
    // Mode 0 reads and is open to every caller; any other mode writes and has to pass the caller
    // check first.
    if (u32(buffer, at::mode) == 0) {
        vxdrv_lock_global();
        const ULONG word = vxdrv_globals.boot_flags_word;
        const UCHAR byte = vxdrv_globals.boot_flags_byte;
        vxdrv_unlock_global();
        put_u32(buffer, at::word, word);
        buffer[at::byte] = byte;
        return VXDRV_STATUS_SUCCESS;
    }
    // The check must come before the lock: vxdrv_caller_is_system is pageable code, which may not
    // run at the raised IRQL of a held spin lock.
    const ULONG caller = vxdrv_check_caller();
    if (caller != VXDRV_STATUS_SUCCESS) return caller;
    vxdrv_lock_global();
    vxdrv_globals.boot_flags_word = u32(buffer, at::word);
    vxdrv_globals.boot_flags_byte = buffer[at::byte];
    vxdrv_unlock_global();
    return VXDRV_STATUS_SUCCESS;
}

ULONG vxdrv_cmd_set_boot_handover(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::boot_handover;
    vxdrv_driver_state& g = vxdrv_globals;
    vxdrv_lock_global();
    g.handover_value1 = u32(buffer, at::value1);
    g.handover_value2 = u32(buffer, at::value2);
    // This is the same word that vxdrv_cmd_boot_flags reads and writes, so either command changes
    // what the other returns. The flags byte is not touched here.
    g.boot_flags_word = u32(buffer, at::flags_word);
    g.handover_byte_value = u32(buffer, at::value3);
    // Only one byte of the length field is taken, though vxdrv_cmd_get_boot_handover fills all
    // four.
    g.handover_length = buffer[at::block_length];
    // A new block does not change the Safe Mode lock-out, which tested the block when its settings
    // were read.
    RtlCopyMemory(g.handover_block, buffer + at::block, at::block_size);
    RtlCopyMemory(g.handover_area, buffer + at::area, at::area_size);
    vxdrv_unlock_global();
    return VXDRV_STATUS_SUCCESS;
}

ULONG vxdrv_cmd_get_boot_handover(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::boot_handover;
    const vxdrv_driver_state& g = vxdrv_globals;
    // One lock hold covers all the fields, so the answer can't mix values from two set commands.
    vxdrv_lock_global();
    put_u32(buffer, at::value1, g.handover_value1);
    put_u32(buffer, at::value2, g.handover_value2);
    put_u32(buffer, at::flags_word, g.boot_flags_word);
    put_u32(buffer, at::value3, g.handover_byte_value);
    put_u32(buffer, at::block_length, g.handover_length);
    RtlCopyMemory(buffer + at::block, g.handover_block, at::block_size);
    RtlCopyMemory(buffer + at::area, g.handover_area, at::area_size);
    vxdrv_unlock_global();
    return VXDRV_STATUS_SUCCESS;
}

// ---- crypt slots ------------------------------------------------------------------------

ULONG vxdrv_cmd_set_crypt_slot(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::crypt_slot;
    const ULONG slot = u32(buffer, at::slot);
    // The slot is unsigned, so this one comparison bounds the array index below.
    if (slot >= VXDRV_CRYPT_SLOTS) return VXDRV_STATUS_BAD_SLOT;
    vxdrv_lock_global();
    RtlCopyMemory(vxdrv_globals.crypt_slots[slot], buffer + at::record,
                  VXDRV_crypt_slot_record::size);
    vxdrv_unlock_global();
    return VXDRV_STATUS_SUCCESS;
}

// The record goes back in the buffer that brought the slot number; a bad slot leaves that buffer
// unchanged.
ULONG vxdrv_cmd_get_crypt_slot(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::crypt_slot;
    const ULONG slot = u32(buffer, at::slot);
    if (slot >= VXDRV_CRYPT_SLOTS) return VXDRV_STATUS_BAD_SLOT;
    vxdrv_lock_global();
    RtlCopyMemory(buffer + at::record, vxdrv_globals.crypt_slots[slot],
                  VXDRV_crypt_slot_record::size);
    vxdrv_unlock_global();
    return VXDRV_STATUS_SUCCESS;
}
