// The crypt status monitor: its thread over the slot events, the list of
// pages it posts to, and the reading of the two crypt slots into a block.

#include "crypt_status_monitor.h"

#include "util/mutex_lock.h"
#include "util/trace_scope.h"
#include "vaultrix/driver_records.h"
#include "vxlx/crypt_events.h"
#include "vxlx/error.h"
#include "win32/sync.h"

#include <algorithm>
#include <system_error>

namespace {

// What the high 3 bits of a slot-2 byte make of an entry's state; the states
// without a table row keep what the entry held.
void apply_state_bits(std::uint8_t bits, std::uint32_t& state) {
    switch (bits) {
        case 0x80: state = VXLX_DRIVE_NOT_ENCRYPTED; break;
        case 0xA0: state = VXLX_DRIVE_FIRST_TENTH_ENCRYPTED; break;
        case 0xC0: state = VXLX_DRIVE_ENCRYPTED; break;
        case 0xE0: state = VXLX_DRIVE_PARTLY_ENCRYPTED; break;
        case 0x20: state = VXLX_DRIVE_OTHER_KEY; break;
        default: break;  // 0x40, 0x60: the letter only
    }
}

void apply_drive_states(const VXDRV_crypt_drive_states& bytes, VXLX_crypt_status& block) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The byte packs state and letter: 0xC3 splits into 0xC0, encrypted, and 3, which is 'A' +
        // 3 = 'D'. The entry's index is the byte's position, not the letter, so 0x82 in byte 0
        // puts drive C in entry 0.
        const std::uint8_t bits = bytes[i] & 0xE0;
        if (bits == 0) continue;  // names no drive
        VXLX_crypt_drive_entry& entry = block.drives[i];
        entry.letter = static_cast<std::uint8_t>('A' + (bytes[i] & 0x1F));
        // The block is packed, so state lies unaligned at offset 1 of its entry and cannot be
        // bound to a uint32_t reference. The copy starts from the old value so that 0x40 and 0x60
        // write it back unchanged.
        std::uint32_t state = entry.state;
        apply_state_bits(bits, state);
        entry.state = state;
    }
}

void apply_progress(const VXDRV_crypt_progress& progress, VXLX_crypt_status& block) {
    block.percent = progress.percent;
    block.seconds_left = progress.seconds_left;
    block.progress_letter = progress.drive_letter;
    block.disk = progress.disk;
    block.encrypt = progress.encrypt;
}

// A slot read that failed keeps the caller's fields; the failure is traced.
template <class Apply>
void read_slot(VXLX_driver_interface& driver, std::uint32_t slot, Apply&& apply) noexcept {
    // apply runs only once the slot has been read, so a failed read has changed nothing in the
    // block. Catching here also lets the other slot's read go ahead.
    try {
        apply(driver.get_crypt_slot(slot));
    } catch (...) {
        VXLX_swallow_current();
    }
}

}  // namespace

VXLX_crypt_status_monitor::VXLX_crypt_status_monitor(VXLX_driver_device& device)
    : list_mutex_(CreateMutexW(nullptr, FALSE, nullptr)), driver_(device) {
    if (list_mutex_ == nullptr) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
}

VXLX_crypt_status_monitor::~VXLX_crypt_status_monitor() {
    // Must come before the mutex is closed: the thread locks it to post, and destroying a
    // std::thread that is still joinable ends the process.
    stop();
    CloseHandle(list_mutex_);
}

void VXLX_crypt_status_monitor::start() noexcept {
    VXLX_trace_scope scope("VXLX_crypt_status_monitor::start");
    const std::lock_guard lock(lifecycle_);
    // Every page set asks again; a second thread would be one stop could not end.
    if (stop_event_ != nullptr) return;
    // Manual reset: once set it stays set, so a thread busy posting at that moment still finds it
    // at its next wait.
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_event_ == nullptr) return;
    try {
        thread_ = std::thread([this] { watch_slot_events(); });
    } catch (const std::system_error&) {
        scope.print("the monitor thread could not be started\n");
        CloseHandle(stop_event_);
        // Back to null, since a non-null stop event is what marks the monitor as started; a later
        // start can then try again.
        stop_event_ = nullptr;
    }
}

void VXLX_crypt_status_monitor::stop() noexcept {
    {
        // Held across the join without deadlock, because the monitor thread takes only the list
        // mutex, never this lock.
        const std::lock_guard lock(lifecycle_);
        if (stop_event_ != nullptr) {
            SetEvent(stop_event_);
            if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
            // Closed only after the join, as the thread waits on this handle until it ends.
            CloseHandle(stop_event_);
            stop_event_ = nullptr;
        }
    }
    try {
        // Emptied after the thread has gone, and also when none was started. Pages must register
        // again after a restart.
        const VXLX_mutex_lock lock(list_mutex_);
        windows_.clear();
    } catch (...) {
        VXLX_swallow_current();  // the wait on our own mutex failed: the list stays
    }
}

void VXLX_crypt_status_monitor::watch_slot_events() noexcept {
    VXLX_trace_scope scope("VXLX_crypt_status_monitor::watch_slot_events");
    const HANDLE state = VXLX_crypt_events::open_working_event(VXLX_SLOT_STATE_EVENT);
    const HANDLE progress = VXLX_crypt_events::open_working_event(VXLX_SLOT_PROGRESS_EVENT);
    // Both events are needed. If either is missing the thread ends at once, but the stop event
    // stays held, so start does nothing more until stop has been called.
    if (state != nullptr && progress != nullptr) {
        // The order fixes the results tested below: 0 for drive states, 1 for progress, 2 for
        // stop. stop_event_ is read without the lock because start sets it before making the
        // thread and stop joins before clearing it.
        const HANDLE waits[] = {state, progress, stop_event_};
        for (;;) {
            const DWORD woke = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
            if (woke == WAIT_OBJECT_0) {
                notify_windows(VXLX_STATUS_DRIVE_STATES);
            } else if (woke == WAIT_OBJECT_0 + 1) {
                notify_windows(VXLX_STATUS_PROGRESS);
            } else if (woke == WAIT_OBJECT_0 + 2 || woke == WAIT_FAILED) {
                // A failed wait ends the loop too; waiting again on the same handles could fail at
                // once and spin.
                break;
            }
        }
    } else {
        scope.print("the slot events could not be opened\n");
    }
    if (state != nullptr) CloseHandle(state);
    if (progress != nullptr) CloseHandle(progress);
}

void VXLX_crypt_status_monitor::register_window(HWND window, UINT message) {
    const VXLX_mutex_lock lock(list_mutex_);
    // Looking for the window first keeps it to one entry, so each notice reaches it once and
    // unregister_window can stop at its first match.
    const auto listed = std::find_if(windows_.begin(), windows_.end(),
                                     [window](const listed_window& e) { return e.window == window; });
    if (listed != windows_.end())
        listed->message = message;
    else
        windows_.push_front({window, message});
}

void VXLX_crypt_status_monitor::unregister_window(HWND window) {
    const VXLX_mutex_lock lock(list_mutex_);
    // A singly linked list erases the element after a given one, so `before` trails `it` by one
    // step, starting ahead of the first entry.
    auto before = windows_.before_begin();
    for (auto it = windows_.begin(); it != windows_.end(); before = it++) {
        if (it->window == window) {
            windows_.erase_after(before);
            return;
        }
    }
}

void VXLX_crypt_status_monitor::notify_windows(WPARAM kind) noexcept {
    try {
        // The lock keeps the list unchanged during the walk. PostMessageW queues without waiting
        // for the page, so a slow page does not hold the lock.
        const VXLX_mutex_lock lock(list_mutex_);
        for (const listed_window& e : windows_)
            if (e.window != nullptr) PostMessageW(e.window, e.message, kind, 0);
    } catch (...) {
        VXLX_swallow_current();  // this notice is lost; the next one comes
    }
}

void VXLX_crypt_status_monitor::read_crypt_status(VXLX_crypt_status& block) noexcept {
    VXLX_trace_scope scope("VXLX_crypt_status_monitor::read_crypt_status");
    // Two separate reads, so the block may end up with fresh drive entries and the caller's old
    // progress, or the reverse. Starting from VXLX_idle_crypt_status makes a failed progress read
    // show as no conversion.
    read_slot(driver_, CRYPT_SLOT_STATE, [&block](const VXDRV_crypt_slot_record& record) {
        apply_drive_states(vxproto::crypt_drive_states(record), block);
    });
    read_slot(driver_, CRYPT_SLOT_PROGRESS, [&block](const VXDRV_crypt_slot_record& record) {
        apply_progress(vxproto::crypt_progress(record), block);
    });
}
