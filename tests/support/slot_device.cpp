// The slot-keeping device: the three driver commands the crypt events send.

#include "support/slot_device.h"

#include <cstring>

#include "vaultrix/driver_layouts.h"
#include "vaultrix/driver_protocol.h"

namespace {

std::uint32_t u32_at(const std::uint8_t* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

void put_u32(std::uint8_t* bytes, std::uint32_t value) { std::memcpy(bytes, &value, 4); }

// Only a token that differs from INVALID_HANDLE_VALUE: control() ignores the handle it is given.
const HANDLE device_handle = reinterpret_cast<HANDLE>(std::intptr_t{0x5C});

}  // namespace

HANDLE SlotDevice::open_device() { return fail ? INVALID_HANDLE_VALUE : device_handle; }

BOOL SlotDevice::control(HANDLE, DWORD code, void* buffer, DWORD length, DWORD& returned) {
    namespace slot = VXDRV_layout::crypt_slot;
    auto* b = static_cast<std::uint8_t*>(buffer);
    // Tested before the buffer is touched, so even a version request must be long enough for a
    // whole slot record; a refusal leaves `returned` as it was.
    if (code != IOCTL_VXDRV_COMMAND || length < slot::end) return FALSE;
    // Held across the whole command, since indexing either map may insert an entry.
    const std::lock_guard lock(mutex_);
    put_u32(b + VXDRV_layout::header::status, 0);
    const std::uint32_t which = u32_at(b + slot::slot);
    switch (u32_at(b + VXDRV_layout::header::command)) {
    case VXDRV_GET_VERSION:
        put_u32(b + VXDRV_layout::get_version::version, 0x00010001);
        put_u32(b + VXDRV_layout::get_version::version_word2, 0x00010000);
        break;
    case VXDRV_SET_CRYPT_SLOT:
        std::memcpy(slots_[which].data(), b + slot::record, 32);
        ++stores_[which];
        break;
    case VXDRV_GET_CRYPT_SLOT:
        // A slot that was never stored reads as 32 zero bytes, because the map value-initializes
        // the entry it creates here.
        std::memcpy(b + slot::record, slots_[which].data(), 32);
        break;
    default:
        // The status word is already 0 by now, so only the FALSE result tells the caller that the
        // command is unknown.
        return FALSE;
    }
    returned = length;
    return TRUE;
}

int SlotDevice::stores(std::uint32_t slot) {
    const std::lock_guard lock(mutex_);
    // Gives 0 for a slot without stores; reads are not counted.
    return stores_[slot];
}

SlotBytes read_slot(SlotDevice& device, std::uint32_t slot) {
    VXLX_driver_interface driver(device);
    return driver.get_crypt_slot(slot).bytes;
}
