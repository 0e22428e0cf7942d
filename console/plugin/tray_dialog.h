#pragma once
// The tray plug-in's deactivation watcher: a dialog object that never gets a
// window, holding one thread that waits for the service's
// "DecryptDeactivateCompleteEvent", tells the user that decryption after a
// deactivation has completed and restarts the machine.
//
// The event is the service's: it is opened through
// VXLX_crypt_events::open_working_event, so a process the descriptor refuses
// gets a handle it can only wait on, and no event anyone could set is ever
// made here. Such a watcher cannot reset the event; it answers one
// completion per signalled period and waits again once it has seen the
// event clear.

#include <atomic>
#include <mutex>
#include <thread>

#include "mfc/dialog.h"

// The message Notify posts to the watcher's window (which is never made).
inline constexpr UINT WM_TRAY_NOTIFY = 0x464;

// The service's event, named through VXLX_crypt_events::event_name.
inline constexpr WCHAR VXLX_DECRYPT_DEACTIVATE_COMPLETE_EVENT[] = u"DecryptDeactivateCompleteEvent";

// How long a failed wait, or a signalled event this process may not reset,
// pauses the watcher (on the platform's clock; a stop ends it at once).
inline constexpr DWORD VXLX_TRAY_RETRY_MS = 10000;

// Text and caption of the restart box.
inline constexpr UINT IDS_TRAY_DEACTIVATED = 57352;
inline constexpr UINT IDS_TRAY_CAPTION = 3102;

class CVxLxKrdTrayDialog : public CDialog {
public:
    CVxLxKrdTrayDialog() = default;
    // Stops the watcher.
    ~CVxLxKrdTrayDialog() override;
    CVxLxKrdTrayDialog(const CVxLxKrdTrayDialog&) = delete;
    CVxLxKrdTrayDialog& operator=(const CVxLxKrdTrayDialog&) = delete;

    // Starts the watcher thread unless one runs already (true then too);
    // false when no thread could be started. Thread-safe.
    bool start();
    // Sets the stop event, ends a box the watcher shows (no restart follows
    // it) and joins the thread; the watcher is never ended forcibly. Safe
    // without a start, twice, and from any thread but the watcher's own.
    void stop() noexcept;
    bool running() const;

private:
    void watch() noexcept;
    // Reset, box, privilege, restart; false when stopped meanwhile.
    bool answer_completion(HANDLE event) noexcept;
    // Waits VXLX_TRAY_RETRY_MS on the platform's clock; false when stopped.
    bool pause() noexcept;
    bool stopping() const noexcept { return stopping_.load(); }

    mutable std::mutex lifecycle_;
    std::thread thread_;
    HANDLE stop_event_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<DWORD> thread_id_{0};  // the watcher's, once its queue exists
};
