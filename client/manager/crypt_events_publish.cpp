// The crypt events as the conversion's progress sink: every progress record
// goes to the driver's crypt slot 1, the drive states to slot 2 when the
// conversion moves to another drive or goes idle, and each store is followed
// by a pulse of its event for the monitors waiting at that moment. Nothing
// here may stop a conversion: errors are traced and swallowed.

#include "vxlx/crypt_events.h"

#include "util/trace_scope.h"
#include "vaultrix/driver_records.h"
#include "vxlx/error.h"
#include "win32/sync.h"
#include "win32/time.h"

#include <cstring>

namespace {

constexpr DWORD pacing_ms = 10;

}  // namespace

DWORD VXLX_crypt_events::crypt_events_notify(DWORD message, const void* data, DWORD size) {
    if (message != VXLX_MSG_CRYPT_PROGRESS) return 0;
    // A short record is not published, but a pause still stops the sender.
    if (data != nullptr && size >= sizeof(VXLX_crypt_progress)) {
        VXLX_crypt_progress progress;
        std::memcpy(&progress, data, sizeof progress);
        publish_crypt_progress(progress.disk, progress.drive_letter, progress.encrypt,
                               progress.percent, progress.seconds_left);
    }
    return is_set(pause_) || stop_requested() ? VXLX_CRYPT_STOP : 0;
}

void VXLX_crypt_events::publish_crypt_progress(DWORD disk, BYTE drive_letter, DWORD encrypt,
                                               DWORD percent, DWORD seconds_left) noexcept {
    if (drive_letter == 0xFF || drive_letter != last_letter_) publish_drive_states();
    publish_progress_slot(disk, drive_letter, encrypt, percent, seconds_left);
    last_letter_ = drive_letter;
    // The reports are paced: the sender goes on no sooner than 10 ms after
    // the previous report (the first: after the object was made), so a step
    // that took that long already is not held up again.
    const DWORD since = GetTickCount() - paced_from_;
    if (since < pacing_ms) Sleep(pacing_ms - since);
    paced_from_ = GetTickCount();
}

void VXLX_crypt_events::publish_drive_states() noexcept {
    if (drive_states_ == nullptr) return;
    try {
        VXLX_trace_scope scope("VXLX_crypt_events::publish_drive_states");
        VXDRV_crypt_drive_states states{};
        drive_states_(host_, states);
        const VXDRV_crypt_slot_record record = vxproto::make_crypt_slot(states);
        if (driver_.set_crypt_slot(CRYPT_SLOT_STATE, record.bytes) == 0) PulseEvent(slot_state_);
    } catch (...) {
        VXLX_swallow_current();
    }
}

void VXLX_crypt_events::publish_progress_slot(DWORD disk, BYTE drive_letter, DWORD encrypt,
                                              DWORD percent, DWORD seconds_left) noexcept {
    try {
        VXLX_trace_scope scope("VXLX_crypt_events::publish_progress_slot");
        VXDRV_crypt_progress progress;
        progress.disk = disk;
        progress.drive_letter = drive_letter;
        progress.encrypt = static_cast<std::uint8_t>(encrypt);
        progress.percent = static_cast<std::uint8_t>(percent);
        progress.seconds_left = seconds_left;
        const VXDRV_crypt_slot_record record = vxproto::make_crypt_slot(progress);
        if (driver_.set_crypt_slot(CRYPT_SLOT_PROGRESS, record.bytes) == 0) PulseEvent(slot_progress_);
    } catch (...) {
        VXLX_swallow_current();
    }
}
