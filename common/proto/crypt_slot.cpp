// The two crypt slots the system uses, read and built over the opaque 32-byte
// record the driver stores: progress of the running conversion (slot 1) and
// the state byte of every drive letter (slot 2).

#include "vaultrix/driver_records.h"
#include "vaultrix/le_bytes.h"

#include <algorithm>

namespace vxproto {

VXDRV_crypt_progress crypt_progress(const VXDRV_crypt_slot_record& record) noexcept {
    namespace at = VXDRV_crypt_progress_at;
    const VXDRV_const_bytes<VXDRV_crypt_slot_record::size> in{record.bytes};
    VXDRV_crypt_progress progress;
    progress.disk = le_get<std::uint32_t, at::disk>(in);
    progress.drive_letter = le_get<std::uint8_t, at::drive_letter>(in);
    progress.encrypt = le_get<std::uint8_t, at::encrypt>(in);
    progress.percent = le_get<std::uint8_t, at::percent>(in);
    progress.seconds_left = le_get<std::uint32_t, at::seconds_left>(in);
    return progress;
}

VXDRV_crypt_slot_record make_crypt_slot(const VXDRV_crypt_progress& progress) noexcept {
    namespace at = VXDRV_crypt_progress_at;
    VXDRV_crypt_slot_record record;
    const VXDRV_bytes<VXDRV_crypt_slot_record::size> out{record.bytes};
    le_put<std::uint32_t, at::disk>(out, progress.disk);
    le_put<std::uint8_t, at::drive_letter>(out, progress.drive_letter);
    le_put<std::uint8_t, at::encrypt>(out, progress.encrypt);
    le_put<std::uint8_t, at::percent>(out, progress.percent);
    le_put<std::uint32_t, at::seconds_left>(out, progress.seconds_left);
    return record;
}

VXDRV_crypt_drive_states crypt_drive_states(const VXDRV_crypt_slot_record& record) noexcept {
    VXDRV_crypt_drive_states states{};
    std::copy_n(record.bytes.begin(), states.size(), states.begin());
    return states;
}

VXDRV_crypt_slot_record make_crypt_slot(const VXDRV_crypt_drive_states& states) noexcept {
    VXDRV_crypt_slot_record record;
    std::ranges::copy(states, record.bytes.begin());
    return record;
}

}  // namespace vxproto
