// The hook record's three forms, the layout lookup and the field reads.
// Every read of the record goes through vxdrv_hook_read, which stays inside
// the 5125-byte patch area whatever offset a layout row names.

#include "handover.h"

#include <cstring>

#include "patch_area.h"
#include "regions.h"
#include "utils.h"
#include "vaultrix.h"
#include "vxlx/secure.h"

namespace {

// With this bit the rewritten Int13Data is all zeros instead of marker blocks.
constexpr ULONG flag_no_markers = 0x1;
// With this bit both the memory map trace and the low-memory search are left out.
constexpr ULONG flag_no_low_memory = 0x8;
// Has neither of the two bits above, so by default low memory is searched and markers are written.
constexpr ULONG default_patching_flags = 2;

// 0x90000 is 576 KB; with the 64 KB below, the window ends at 640 KB.
constexpr ULONG low_memory_base = 0x90000;
constexpr SIZE_T low_memory_size = 0x10000;
constexpr ULONG low_memory_copy = 4096;


// The caller picks the length. `sizeof VXHO_SIGNATURE` also demands the terminating zero, while
// `VXHO_SIGNATURE_SIZE` does not; `at` must have that many readable bytes.
bool signature_at(const UCHAR* at, SIZE_T length) {
    return std::memcmp(at, VXHO_SIGNATURE, length) == 0;
}

// Falls back to the default without a key or when the read fails; the second assignment discards
// whatever a failed read left in `flags`.
ULONG read_patching_flags(HANDLE service_key) {
    ULONG flags = default_patching_flags;
    if (!service_key || !NT_SUCCESS(vxdrv_reg_read_dword(service_key, u"HookPatchingFlags", &flags)))
        flags = default_patching_flags;
    return flags;
}

void trace_memory_map() {
    DbgPrint("Memory map:\n");
    // The array comes from pool and belongs to the caller; an entry of zero bytes ends it.
    PPHYSICAL_MEMORY_RANGE ranges = MmGetPhysicalMemoryRanges();
    if (!ranges) return;
    for (PPHYSICAL_MEMORY_RANGE r = ranges; r->NumberOfBytes.QuadPart != 0; ++r) {
        ULONG start = static_cast<ULONG>(r->BaseAddress.QuadPart);
        LONG length = static_cast<LONG>(r->NumberOfBytes.QuadPart);
        DbgPrint("Start = 0x%08x (%ldK), Len = %ld (%ldK)\n", start, static_cast<LONG>(start / 1024),
                 length, length / 1024);
    }
    ExFreePool(ranges);
}

// Reads a little-endian number of 1 to 4 bytes; `size` must not exceed the 4-byte buffer. Bytes
// not read stay 0, so a refused read gives 0. The bytes 22 01 00 00 (hex) give 0x122.
ULONG read_u(ULONG offset, ULONG size) {
    UCHAR bytes[4] = {};
    vxdrv_hook_read(offset, size, bytes);
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<ULONG>(bytes[3]) << 24;
}

// A key of no bytes, or of more than the 128-byte buffer holds, is no key.
void refuse_bad_key_length() {
    // Runs after the fields are taken. Algorithm, key bytes and length are cleared together, so
    // later code never meets an algorithm with an unusable key; a length of 200 ends as no
    // algorithm and length 0.
    auto& g = vxdrv_globals;
    if (g.key_algorithm_id == VXDRV_NO_ALGORITHM) return;
    if (g.key_length != 0 && g.key_length <= VXDRV_MAX_KEY_LENGTH) return;
    DbgPrint("VX: Boot key length %d refused\n", g.key_length);
    g.key_algorithm_id = VXDRV_NO_ALGORITHM;
    vxlx::secure_zero(g.key, sizeof g.key);
    g.key_length = 0;
}

// A zero offset in the row means that this layout lacks the field, and the global then keeps its
// earlier value. Offset 0 can therefore never name a real field.
void take_fields(const vxdrv_hook_layout& row) {
    auto& g = vxdrv_globals;
    if (row.algorithm_id) {
        g.key_algorithm_id = read_u(row.algorithm_id, 1);
        DbgPrint("Algid = %08x\n", g.key_algorithm_id);
    }
    if (row.boot_key) {
        vxdrv_hook_read(row.boot_key, sizeof g.key, g.key);
        // The full buffer size is the length for a layout without a length field. The length byte
        // must be read after this, or this line would overwrite it.
        g.key_length = sizeof g.key;
    }
    if (row.key_length) g.key_length = static_cast<UCHAR>(read_u(row.key_length, 1));
    if (row.handover_block) {
        vxdrv_hook_read(row.handover_block, sizeof g.handover_block, g.handover_block);
        // Same order as for the key: full size first, then the record's own length if the layout
        // has one.
        g.handover_length = sizeof g.handover_block;
    }
    if (row.handover_length) g.handover_length = static_cast<UCHAR>(read_u(row.handover_length, 1));
    if (row.value1) g.handover_value1 = read_u(row.value1, 4);
    if (row.value2) g.handover_value2 = read_u(row.value2, 4);
    if (row.byte_value) g.handover_byte_value = read_u(row.byte_value, 1);
    if (row.ept) {
        DbgPrint("Read EPT from offset %d\n", static_cast<int>(row.ept));
        vxdrv_hook_read(row.ept, sizeof g.old_ept, g.old_ept);
        DbgPrint("EPT size = %d\n", static_cast<int>(sizeof g.old_ept));
    }
    if (row.boot_flags_word) g.boot_flags_word = read_u(row.boot_flags_word, 2);
    if (row.boot_flags_byte) g.boot_flags_byte = static_cast<UCHAR>(read_u(row.boot_flags_byte, 1));
}

// The record (boot key included) must not outlive its reading.
void forget_record() {
    // `secure_zero` is used because a plain clear of memory that is not read again could be
    // optimised away. Dropping the flag makes later `vxdrv_hook_read` calls return 0 rather than
    // hand out zeros.
    vxlx::secure_zero(vxdrv_patch_area, sizeof vxdrv_patch_area);
    vxdrv_globals.hook_found = 0;
}

// Low byte first: 7A 01 (hex) gives 0x17A, or 378.
ULONG le16(const UCHAR* at) { return at[0] | at[1] << 8; }
ULONG le32(const UCHAR* at) { return le16(at) | le16(at + 2) << 16; }

// Each slot gives at most one record: the one at byte 0 before the one at 128.
void take_int13data_records(const UCHAR* buffer) {
    // Clears the image's own filler, so stretches that no record covers read as zeros.
    RtlZeroMemory(vxdrv_patch_area, sizeof vxdrv_patch_area);
    for (SIZE_T slot = 0; slot < VXHO_INT13DATA_SLOTS; ++slot) {
        for (SIZE_T at : {SIZE_T{0}, SIZE_T{VXHO_INT13DATA_BLOCK_SIZE}}) {
            // A record is a 4-byte mark, 378 bytes and a 2-byte target, 384 in all; the one at 128
            // ends exactly at the slot's 512 bytes and overlaps the one at 0.
            const UCHAR* record = buffer + slot * VXHO_INT13DATA_SLOT_SIZE + at;
            // The target is the place in the patch area where the 378 bytes belong. The limit
            // keeps the copy inside: 4748 is refused, since 4748 + 378 = 5126 is past 5125.
            ULONG target = le16(record + VXHO_INT13DATA_RECORD_SIZE - 2);
            if (le32(record) != VXHO_INT13DATA_RECORD_MARK || target > VXHO_INT13DATA_MAX_TARGET)
                continue;
            std::memcpy(vxdrv_patch_area + target, record + 4, VXHO_INT13DATA_RECORD_BYTES);
            break;
        }
    }
    // Records may be missing or misplaced, so the result counts only if the signature and its
    // terminating zero ended up in place.
    vxdrv_globals.hook_found = signature_at(vxdrv_patch_area + VXHO_SIGNATURE_OFFSET,
                                            sizeof VXHO_SIGNATURE);
}

void fill_int13data_markers(UCHAR* buffer) {
    for (SIZE_T block = 0; block < VXHO_INT13DATA_SLOTS * 4; ++block) {
        UCHAR* at = buffer + block * VXHO_INT13DATA_BLOCK_SIZE;
        // Differs from the record mark, so a marker block is not taken for a record at the next
        // start.
        std::memset(at, 0x5b, 4);
        for (SIZE_T i = 0; i < VXHO_GENERATOR_WORDS; ++i) {
            at[4 + 2 * i] = static_cast<UCHAR>(VXHO_GENERATOR[i]);
            at[5 + 2 * i] = static_cast<UCHAR>(VXHO_GENERATOR[i] >> 8);
        }
        SIZE_T slot = block / 4;
        // Four blocks share each slot's target: slot 5 gets 5 * 378 = 1890. The last slot gets
        // 0xFFFF, which the target check refuses.
        ULONG target = slot == VXHO_INT13DATA_SLOTS - 1 ? 0xFFFF
                                                        : static_cast<ULONG>(slot * VXHO_INT13DATA_RECORD_BYTES);
        at[126] = static_cast<UCHAR>(target);
        at[127] = static_cast<UCHAR>(target >> 8);
    }
}

}  // namespace

// The old value is read before it is overwritten. The rewrite happens even when a record was
// already found elsewhere, so one left in the registry does not survive to a later start.
void vxdrv_replay_int13data(HANDLE service_key, ULONG patching_flags) {
    auto* buffer = static_cast<UCHAR*>(vxdrv_alloc(VXHO_INT13DATA_SIZE));
    if (!buffer) return;
    if (!vxdrv_globals.hook_found) {
        // A value shorter than the buffer then reads as if padded with zeros.
        RtlZeroMemory(buffer, VXHO_INT13DATA_SIZE);
        ULONG length = VXHO_INT13DATA_SIZE;
        NTSTATUS status = vxdrv_reg_read_binary(service_key, u"Int13Data", buffer, &length);
        // An overflow status still delivers the first 6144 bytes of a longer value, and these are
        // enough.
        if (NT_SUCCESS(status) || (status == STATUS_BUFFER_OVERFLOW && length != 0))
            take_int13data_records(buffer);
    }
    // Clears any key bytes before the buffer is reused, and is also what gets written when markers
    // are turned off.
    vxlx::secure_zero(buffer, VXHO_INT13DATA_SIZE);
    if (!(patching_flags & flag_no_markers)) fill_int13data_markers(buffer);
    vxdrv_reg_write_binary(service_key, u"Int13Data", buffer, VXHO_INT13DATA_SIZE);
    vxdrv_free(buffer);
}

// Finds the first byte that differs from the filler and steps 640 bytes on to the first payload.
// If that byte is at 368, payloads start at 1008 and eight of 384 bytes, one every 512, are packed
// to offsets 0 to 3071.
void vxdrv_compact_patch_area() {
    SIZE_T p = VXHO_FILL_START;
    while (p < VXHO_PATCH_AREA_SIZE && vxdrv_patch_area[p] == VXHO_FILL_BYTE) ++p;
    // Keeps every later access inside the area: the largest start, 4100, gives a payload at 4740
    // that ends at 5124.
    if (p >= 4101) return;
    p += 640;
    vxdrv_globals.hook_found = signature_at(vxdrv_patch_area + p + 3, sizeof VXHO_SIGNATURE);
    if (!vxdrv_globals.hook_found) return;
    // The destination advances more slowly than the source and starts below it, so no payload is
    // overwritten before it has been moved.
    for (SIZE_T q = 0; p < 4741; q += VXHO_PAYLOAD_SIZE, p += VXHO_BLOCK_SIZE)
        std::memmove(vxdrv_patch_area + q, vxdrv_patch_area + p, VXHO_PAYLOAD_SIZE);
}

// On success the caller owns the view and must unmap it.
PVOID vxdrv_map_low_memory() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE section = nullptr;
    NTSTATUS status = ZwOpenSection(&section, SECTION_MAP_READ, &attributes);
    PVOID view = nullptr;
    if (NT_SUCCESS(status)) {
        PHYSICAL_ADDRESS bus{}, physical{};
        bus.QuadPart = low_memory_base;
        ULONG space = 0;
        HalTranslateBusAddress(Isa, 0, bus, &space, &physical);
        // In and out: the mapping call may round the size and the physical address to what it
        // really maps.
        SIZE_T size = low_memory_size;
        status = ZwMapViewOfSection(section, ZwCurrentProcess(), &view, 0, size, &physical, &size,
                                    ViewUnmap, 0, PAGE_READONLY);
        // The view stays valid after the section handle is closed.
        ZwClose(section);
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("Error mapping in low memory (status=%08x)\n", static_cast<ULONG>(status));
        DbgPrint("VX: Unable to low map memory\n");
        return nullptr;
    }
    return view;
}

void vxdrv_find_hook_in_memory() {
    PVOID view = vxdrv_map_low_memory();
    if (!view) return;
    DbgPrint("VX: Looking for hook in low memory\n");
    const auto* window = static_cast<const UCHAR*>(view);
    // Goes down from the top in 1 KB steps, so the highest record wins. Step 60 is the last that
    // leaves 4096 bytes to copy: 61440 + 4096 = 65536.
    for (int k = 60; k >= 0; --k) {
        const UCHAR* at = window + k * 1024;
        if (!signature_at(at + VXHO_SIGNATURE_OFFSET, VXHO_SIGNATURE_SIZE)) continue;
        // Copied out because the view is unmapped below; everything later reads from the patch
        // area.
        std::memcpy(vxdrv_patch_area, at, low_memory_copy);
        vxdrv_globals.hook_found = 1;
        DbgPrint("VX: Found hook at %dK\n", 576 + k);
        break;
    }
    ZwUnmapViewOfSection(ZwCurrentProcess(), view);
    if (!vxdrv_globals.hook_found) DbgPrint("VX: Hook not found in memory\n");
}

const vxdrv_hook_layout* vxdrv_find_hook_layout() {
    if (!vxdrv_globals.hook_found ||
        !signature_at(vxdrv_patch_area + VXHO_SIGNATURE_OFFSET, VXHO_SIGNATURE_SIZE))
        return nullptr;
    // A row with major 0 ends the table. Each row names its own offsets for tag, major and minor,
    // and all three must match; the first such row wins.
    for (const vxdrv_hook_layout* row = VXHO_LAYOUTS; row->major != 0; ++row) {
        if (vxdrv_hook_compare(row->tag, VXHO_TAG, sizeof VXHO_TAG) &&
            vxdrv_hook_compare(row->major_at, &row->major, 1) &&
            vxdrv_hook_compare(row->minor_at, &row->minor, 1))
            return row;
    }
    return nullptr;
}

ULONG vxdrv_apply_old_ept(ULONG disk_number, VXDRV_disk_state* state) {
    if (vxdrv_globals.hook_major != 4) return 0;
    DbgPrint("Applying old EPT\n");
    *state = VXDRV_disk_state{};
    // One byte with key number (high half) and disk (low half), then two 4-byte sector numbers.
    constexpr SIZE_T entry_size = 9;
    for (SIZE_T i = 0; i < sizeof vxdrv_globals.old_ept / entry_size; ++i) {
        const UCHAR* entry = vxdrv_globals.old_ept + i * entry_size;
        // 0x21 means key 2 on disk 1.
        ULONG key = entry[0] >> 4, disk = entry[0] & 0xF;
        if (key == 0) continue;
        // `end` is exclusive: 100 and 200 describe the 100 sectors 100 to 199.
        ULONG first = le32(entry + 1), end = le32(entry + 5);
        DbgPrint("Key=%d, ", static_cast<int>(key));
        DbgPrint("Disk=%ld, ", static_cast<LONG>(disk));
        DbgPrint("Start=%ld, ", static_cast<LONG>(first));
        DbgPrint("End=%ld\n", static_cast<LONG>(end));
        // Checked after the trace, so the trace lists the used entries of all disks.
        if (disk != disk_number) continue;
        // A run that ends where it starts, or before, would wrap the count.
        if (end <= first) {
            DbgPrint("VX: EPT entry %d skipped (end not past start)\n", static_cast<int>(i));
            continue;
        }
        // Entries may come in any order and overlap; the list keeps its rules.
        if (vxdrv_region_list_add(state, first, end - first) != 0)
            DbgPrint("VX: EPT entry %d skipped (no room for another run)\n", static_cast<int>(i));
    }
    return 1;
}

ULONG vxdrv_hook_read(ULONG offset, ULONG length, PVOID destination) {
    if (!vxdrv_globals.hook_found) return 0;
    // Subtracting instead of adding avoids wrap-around with a huge offset or length. From 5120, 5
    // bytes are allowed and 6 are not.
    if (offset > VXHO_PATCH_AREA_SIZE || length > VXHO_PATCH_AREA_SIZE - offset) return 0;
    std::memcpy(destination, vxdrv_patch_area + offset, length);
    return 1;
}

ULONG vxdrv_hook_compare(ULONG offset, const void* bytes, ULONG length) {
    UCHAR held[32];
    // The length is checked before the read, as `held` has room for only 32 bytes.
    if (length > sizeof held || !vxdrv_hook_read(offset, length, held)) return 0;
    return std::memcmp(held, bytes, length) == 0;
}

// Tries the sources in order: image, low memory, registry. Each later one is searched only if no
// record was found before it.
ULONG vxdrv_read_hook_record(HANDLE service_key) {
    ULONG flags = read_patching_flags(service_key);
    vxdrv_compact_patch_area();
    if (!(flags & flag_no_low_memory)) {
        trace_memory_map();
        if (!vxdrv_globals.hook_found) vxdrv_find_hook_in_memory();
    }
    if (service_key) vxdrv_replay_int13data(service_key, flags);
    // Must precede `take_fields`, so a layout without an EPT leaves an empty table.
    RtlZeroMemory(vxdrv_globals.old_ept, sizeof vxdrv_globals.old_ept);

    const vxdrv_hook_layout* row = vxdrv_find_hook_layout();
    if (!row) {
        // A record that matches no layout may still hold a key, so it is wiped on this path too.
        forget_record();
        return 0;
    }
    DbgPrint("VX: Hook version = %x.%x\n", row->major, row->minor);
    vxdrv_globals.hook_major = row->major;
    vxdrv_globals.hook_minor = row->minor;
    take_fields(*row);
    refuse_bad_key_length();
    // Last, because every field read above still needs the patch area and the found flag.
    forget_record();
    return 1;
}
