#pragma once
// The named global events through which clients in any process pause and
// wake the service's crypt worker, and through which the worker tells every
// process how far a conversion has come (the driver's two crypt slots and
// the events pulsed after them). The object is also the progress sink the
// worker hands to the disk manager.
//
// The six working events are made with a descriptor that lets the local
// system account and administrators change them and everyone else only wait;
// a process refused full access opens them for waiting.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include "disk/driver_interface.h"
#include "vxlx/progress_sink.h"
#include "win32/types.h"

class VXLX_host;

// The bases of the two events pulsed after each store of crypt slot 2 (drive
// states) and crypt slot 1 (progress).
inline constexpr char16_t VXLX_SLOT_STATE_EVENT[] = u"VaultrixSlotCryptStateEvent";
inline constexpr char16_t VXLX_SLOT_PROGRESS_EVENT[] = u"VaultrixSlotCryptProgressEvent";

inline constexpr std::uint32_t VXLX_CRYPT_STOP = 0xE0000000;      // the sink's answer: stop
inline constexpr std::uint32_t VXLX_ERROR_CRYPT_BUSY = 0xE0050011;  // the worker did not go idle
inline constexpr std::uint32_t VXLX_ERROR_WORKER_START = 0xE0050010;

// Fills the 26 drive state bytes of slot 2 (the disk manager's
// get_drive_crypt_states); failures are thrown.
using VXLX_drive_state_source = void (*)(VXLX_host& host, std::span<std::uint8_t, 26> states);

// The source the events use unless told otherwise: get_drive_crypt_states of
// a disk manager made for the call (client/disk/disk_manager_crypt.cpp).
void VXLX_disk_manager_drive_states(VXLX_host& host, std::span<std::uint8_t, 26> states);

class VXLX_crypt_events : public VXLX_progress_sink {
public:
    // How long pause_crypt_worker waits for a running worker to go idle (on
    // the platform's clock, which tests replace).
    static constexpr DWORD pause_limit_ms = 10 * 60 * 1000;

    // Creates or opens the events (failures leave a handle null and are not
    // reported). `host` is borrowed. `drive_states` feeds slot 2; with null
    // slot 2 is never stored. `device` (borrowed) reaches the driver.
    explicit VXLX_crypt_events(
        VXLX_host& host, VXLX_drive_state_source drive_states = &VXLX_disk_manager_drive_states,
        VXLX_driver_device& device = VXLX_platform_driver_device());
    // stop_crypt_worker, then the owned handles are closed.
    ~VXLX_crypt_events();
    VXLX_crypt_events(const VXLX_crypt_events&) = delete;
    VXLX_crypt_events& operator=(const VXLX_crypt_events&) = delete;

    // Last letter 0xFF, stop flag 0. A worker thread still attached is kept,
    // so that it is joined rather than lost.
    void reset_worker_state() noexcept;
    // Sets the pause event; when a worker runs somewhere (started event
    // set), polls the sync event every 100 ms until the worker clears it.
    // Past the pause limit the pause event is reset again and
    // VXLX_ERROR_CRYPT_BUSY thrown.
    void pause_crypt_worker();
    // Resets the pause event, then sets the sync event.
    void resume_crypt_worker() noexcept;
    // With a worker attached: stop flag, sync event set, thread joined,
    // reset_worker_state. Without one: nothing.
    void stop_crypt_worker() noexcept;
    // The progress sink: publishes VXLX_MSG_CRYPT_PROGRESS records and
    // answers VXLX_CRYPT_STOP when the pause event or the stop flag is set.
    // Other messages and short records answer 0.
    DWORD crypt_events_notify(DWORD message, const void* data, DWORD size);
    DWORD notify(DWORD message, const void* data, DWORD size) override {
        return crypt_events_notify(message, data, size);
    }
    // Slot 2 and its pulse when the letter is 0xFF or not the last one
    // published; slot 1 and its pulse always; errors swallowed; 10 ms pause.
    void publish_crypt_progress(DWORD disk, BYTE drive_letter, DWORD encrypt, DWORD percent,
                                DWORD seconds_left) noexcept;

    // Runs `body` on a thread this object owns and joins (the crypt worker;
    // one at a time). A second: VXLX_ERROR_CRYPT_BUSY; no thread could be
    // started: VXLX_ERROR_WORKER_START.
    void start_worker(std::function<void()> body);
    bool has_worker() const noexcept { return worker_.joinable(); }
    bool stop_requested() const noexcept { return stop_.load() != 0; }

    HANDLE sync_event() const noexcept { return sync_; }
    HANDLE slot_progress_event() const noexcept { return slot_progress_; }
    HANDLE slot_state_event() const noexcept { return slot_state_; }
    HANDLE pause_event() const noexcept { return pause_; }
    HANDLE started_event() const noexcept { return started_; }
    HANDLE decrypt_deactivate_complete_event() const noexcept { return decrypt_deactivate_; }
    // The process's one deactivate-complete handle (null when it could be
    // neither created nor opened); never closed.
    static HANDLE deactivate_complete_event() noexcept;

    // `base` with "Global\" in front from Windows major version 5 on.
    static std::u16string event_name(std::u16string_view base);
    // One of the working events (named through event_name): created manual
    // reset and clear with the working descriptor (system and administrators
    // change it, everyone waits), or, when this process is refused that,
    // opened for waiting only. Null when neither works; the
    // caller owns the handle. Never makes an event without a descriptor.
    static HANDLE open_working_event(std::u16string_view base);

private:
    void publish_drive_states() noexcept;
    void publish_progress_slot(DWORD disk, BYTE drive_letter, DWORD encrypt, DWORD percent,
                               DWORD seconds_left) noexcept;
    bool is_set(HANDLE event) const noexcept;

    VXLX_host& host_;
    std::thread worker_;
    HANDLE sync_ = nullptr;
    HANDLE slot_progress_ = nullptr;
    HANDLE slot_state_ = nullptr;
    HANDLE pause_ = nullptr;
    HANDLE started_ = nullptr;
    HANDLE decrypt_deactivate_ = nullptr;
    std::atomic<std::uint32_t> stop_{0};
    BYTE last_letter_ = 0xFF;
    DWORD paced_from_ = 0;  // tick count of the last report, or of the making
    VXLX_drive_state_source drive_states_;
    VXLX_driver_interface driver_;
};
