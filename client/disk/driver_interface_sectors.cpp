// Driver commands that carry keys and sector data: the boot key, raw and
// converted sectors, the sector locator, crypt slots and the boot flags.
// Request buffers are wiped when freed, so key bytes do not outlive a call.

#include "disk/driver_interface.h"

#include "disk/driver_interface_request.h"
#include "util/trace_scope.h"
#include "vaultrix/driver_layouts.h"
#include "vxlx/error.h"

#include <algorithm>
#include <cstring>

namespace {

VXLX_driver_request fixed_request(VXDRV_command command) {
    // The request type cannot be copied or moved. Returning the temporary directly builds it in
    // the caller's variable; returning a named local would not compile.
    return VXLX_driver_request(command, VXDRV_min_length(command));
}

}  // namespace

void VXLX_driver_interface::set_key(DWORD algorithm, std::span<const std::uint8_t> key) {
    namespace at = VXDRV_layout::set_key;
    VXLX_trace_scope scope("VXLX_driver_interface::set_key");
    // The driver refuses such a key with the same code; the request has room
    // for 160 bytes only, so it is refused here before anything is copied.
    if (key.size() > VXDRV_MAX_KEY_LENGTH) VXLX_throw(VXDRV_STATUS_KEY_TOO_LONG);
    auto request = fixed_request(VXDRV_SET_KEY);
    // Clearing sends algorithm 0 and length 0 whatever algorithm the caller passed, and the key
    // area stays zero.
    request.put_u32(at::algorithm, key.empty() ? 0 : algorithm);
    request.put_u32(at::length, static_cast<DWORD>(key.size()));
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!key.empty()) std::memcpy(request.field(at::key, key.size()).data(), key.data(), key.size());
    driver_command(request.bytes());
}

DWORD VXLX_driver_interface::get_key(std::span<std::uint8_t> key, DWORD* algorithm,
                                     std::uint64_t* check) {
    namespace at = VXDRV_layout::get_key;
    VXLX_trace_scope scope("VXLX_driver_interface::get_key");
    auto request = fixed_request(VXDRV_GET_KEY);
    driver_command(request.bytes());
    // The reported length is bounded before it is used as a copy size. For a 32-byte key and a
    // 16-byte span, 16 bytes are copied and 32 is returned, so the caller can tell the key was
    // cut. An empty span just asks for the length.
    const DWORD length = std::min(request.u32(at::length), VXDRV_MAX_KEY_LENGTH);
    const std::size_t copied = std::min<std::size_t>(length, key.size());
    if (copied != 0) std::memcpy(key.data(), request.field(at::key, copied).data(), copied);
    if (algorithm != nullptr) *algorithm = request.u32(at::algorithm);
    if (check != nullptr) *check = request.u64(at::check);
    return length;
}

DWORD VXLX_driver_interface::sector_io(DWORD disk, DWORD direction, std::uint64_t sector,
                                       std::span<std::uint8_t, VXDRV_SECTOR_SIZE> data) {
    namespace at = VXDRV_layout::sector_io;
    VXLX_trace_scope scope("VXLX_driver_interface::sector_io");
    auto request = fixed_request(VXDRV_SECTOR_IO);
    request.put_u32(at::direction, direction);
    request.put_u32(at::disk, disk);
    request.put_u64(at::sector, sector);
    // A view into the request buffer, not a copy. The reply is written over the same bytes, so
    // after the command it shows the sector that was read.
    auto field = request.field<VXDRV_SECTOR_SIZE>(at::data);
    // Only a write sends the caller's data. For a read the area goes out as zeros, so the old
    // contents of the caller's buffer never reach the driver.
    if (direction == 0) std::ranges::copy(data, field.begin());
    const DWORD status = driver_command(request.bytes());
    // A failed read throws in driver_command, so the caller's buffer is then left untouched.
    if (direction != 0) std::ranges::copy(field, data.begin());
    return status;
}

DWORD VXLX_driver_interface::crypt_sector_run(DWORD disk, DWORD encrypt, DWORD zero,
                                              std::uint64_t first, DWORD count,
                                              std::span<std::uint8_t> bitmap) {
    namespace at = VXDRV_layout::crypt_sectors;
    VXLX_trace_scope scope("VXLX_driver_interface::crypt_sector_run");
    auto request = fixed_request(VXDRV_CRYPT_SECTORS);
    request.put_u32(at::encrypt, encrypt);
    request.put_u32(at::zero, zero);
    request.put_u32(at::disk, disk);
    request.put_u64(at::first, first);
    request.put_u32(at::count, count);
    open_driver();
    // Uses send and not driver_command, which would throw a failed status before the bitmap could
    // be copied. Since send does not open the device, open_driver comes first.
    const DWORD status = send(request.bytes());
    // One bit per sector: the caller's buffer is sized for the run, not for
    // the whole reply area.
    const std::size_t bytes = std::min<std::size_t>(
        {count / 8 + (count % 8 != 0 ? 1u : 0u), VXDRV_CRYPT_BITMAP_SIZE, bitmap.size()});
    // A run of 10 sectors needs 10 / 8 = 1 byte plus 1 for the remainder, so 2 bytes; 16 sectors
    // also need 2, and 0 need none. Adding the remainder separately avoids the overflow that count
    // + 7 would have near the top of a DWORD.
    std::ranges::copy(request.field(at::bitmap, bytes), bitmap.begin());
    // Must stay after the copy, as the bitmap names the sectors behind a failure. If the request
    // itself fails, send has already thrown and the bitmap is unchanged.
    return check_status(status);
}

void VXLX_driver_interface::start_sector_locator(
    std::span<const std::uint8_t, VXDRV_SECTOR_SIZE> pattern, DWORD disk) {
    namespace at = VXDRV_layout::sector_locator;
    VXLX_trace_scope scope("VXLX_driver_interface::start_sector_locator");
    auto request = fixed_request(VXDRV_SECTOR_LOCATOR);
    // Starting and stopping share one command, told apart by this mode: 1 starts with the pattern
    // that follows, 0 stops.
    request.put_u32(at::mode, 1);
    request.put_u32(at::disk, disk);
    std::ranges::copy(pattern, request.field<VXDRV_SECTOR_SIZE>(at::pattern).begin());
    driver_command(request.bytes());
}

void VXLX_driver_interface::stop_sector_locator() {
    namespace at = VXDRV_layout::sector_locator;
    VXLX_trace_scope scope("VXLX_driver_interface::stop_sector_locator");
    auto request = fixed_request(VXDRV_SECTOR_LOCATOR);
    request.put_u32(at::mode, 0);
    // Stopping takes no disk from the caller, so the layout's any_disk value fills the field. The
    // pattern area is left zero.
    request.put_u32(at::disk, at::any_disk);
    driver_command(request.bytes());
}

void VXLX_driver_interface::get_located_sectors(
    std::span<VXDRV_located_sector, VXDRV_LOCATED_SECTORS> table) {
    VXLX_trace_scope scope("VXLX_driver_interface::get_located_sectors");
    auto request = fixed_request(VXDRV_GET_LOCATED_SECTORS);
    driver_command(request.bytes());
    // No count is read from the reply: the table has a fixed number of entries and all of them are
    // copied, with entry i at the table's offset plus i times the record size.
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = request.get<VXDRV_located_sector>(VXDRV_layout::get_located_sectors::table +
                                                     VXDRV_located_sector::size * i);
    }
}

DWORD VXLX_driver_interface::set_crypt_slot(DWORD slot, std::span<const std::uint8_t> record) {
    namespace at = VXDRV_layout::crypt_slot;
    VXLX_trace_scope scope("VXLX_driver_interface::set_crypt_slot");
    if (record.size() > VXDRV_crypt_slot_record::size) VXLX_throw(VXLX_DRIVER_SLOT_TOO_LONG);
    auto request = fixed_request(VXDRV_SET_CRYPT_SLOT);
    request.put_u32(at::slot, slot);
    // A shorter record is allowed, and the rest of its area stays zero: 20 bytes go out followed
    // by 12 zeros. The length check above keeps this copy within the record's 32 bytes.
    std::ranges::copy(record, request.field(at::record, record.size()).begin());
    return driver_command(request.bytes());
}

VXDRV_crypt_slot_record VXLX_driver_interface::get_crypt_slot(DWORD slot) {
    namespace at = VXDRV_layout::crypt_slot;
    VXLX_trace_scope scope("VXLX_driver_interface::get_crypt_slot");
    auto request = fixed_request(VXDRV_GET_CRYPT_SLOT);
    request.put_u32(at::slot, slot);
    driver_command(request.bytes());
    // Setting and getting use the same layout, so the slot number goes out and the record comes
    // back in one buffer.
    return request.get<VXDRV_crypt_slot_record>(at::record);
}

BYTE VXLX_driver_interface::get_boot_flags() {
    namespace at = VXDRV_layout::boot_flags;
    VXLX_trace_scope scope("VXLX_driver_interface::get_boot_flags");
    auto request = fixed_request(VXDRV_BOOT_FLAGS);
    // Mode 0 asks for the flags and mode 1, used in set_boot_flags, writes them.
    request.put_u32(at::mode, 0);
    driver_command(request.bytes());
    return request.u8(at::byte);
}

void VXLX_driver_interface::set_boot_flags(BYTE flags) {
    namespace at = VXDRV_layout::boot_flags;
    VXLX_trace_scope scope("VXLX_driver_interface::set_boot_flags");
    // One buffer serves both requests, because the first reply leaves in it the word that the
    // second must send back. A fresh request for the write would send that word as zero. If the
    // read fails, it throws and nothing is written.
    auto request = fixed_request(VXDRV_BOOT_FLAGS);
    request.put_u32(at::mode, 0);
    driver_command(request.bytes());
    // The word at 80 comes back as the driver holds it and goes out unchanged.
    request.put_u32(at::mode, 1);
    // Set after the read, whose reply would otherwise overwrite the new value.
    request.put_u8(at::byte, flags);
    driver_command(request.bytes());
}
