#pragma once
// The console's single listener for the service's crypt slot events. One
// thread waits on the two events the crypt worker pulses after storing a
// crypt slot and posts a registered message to every page that asked for
// it; the page then reads the slots through read_crypt_status on its own
// thread. The monitor thread never touches a page.

#include <forward_list>
#include <mutex>
#include <thread>

#include "crypt_status.h"
#include "disk/driver_interface.h"
#include "ui/messages.h"

// The registered message on which pages ask to be told.
inline constexpr char16_t VXLX_STATUS_MESSAGE_NAME[] = u"VxLx.Client.Status.Msg";
// What a posted status message carries in wParam.
inline constexpr WPARAM VXLX_STATUS_DRIVE_STATES = 1;
inline constexpr WPARAM VXLX_STATUS_PROGRESS = 2;

class VXLX_crypt_status_monitor {
public:
    // Makes the list's mutex; no thread, no event, nothing opened yet.
    // `device` is borrowed and must outlive the monitor.
    explicit VXLX_crypt_status_monitor(VXLX_driver_device& device = VXLX_platform_driver_device());
    // stop, then the driver is let go.
    ~VXLX_crypt_status_monitor();
    VXLX_crypt_status_monitor(const VXLX_crypt_status_monitor&) = delete;
    VXLX_crypt_status_monitor& operator=(const VXLX_crypt_status_monitor&) = delete;

    // Starts the thread. While a started thread is held (until stop), a
    // further start does nothing: every console page set calls it. Nothing
    // happens when the stop event cannot be made.
    void start() noexcept;
    // Signals the thread, waits for it without limit and lets go of it and
    // the stop event, then empties the window list. Safe without a start and
    // from any thread but the monitor's own.
    void stop() noexcept;

    // The window gets `message` (its id for the status message) with a kind
    // in wParam; a listed window keeps one entry and takes the new id.
    void register_window(HWND window, UINT message);
    // Drops the window's entry; an unlisted window changes nothing.
    void unregister_window(HWND window);
    // Posts (message, kind, 0) to every listed window; a window destroyed
    // while listed is skipped without harm.
    void notify_windows(WPARAM kind) noexcept;

    // Fills the block from crypt slot 2 (drive entries) and crypt slot 1
    // (percent, seconds, progress letter, disk, encrypt flag). A slot whose
    // read fails leaves its fields as the caller set them; nothing throws.
    // The driver is opened on first use and serves the calling thread only:
    // call it from the pages' user-interface thread.
    void read_crypt_status(VXLX_crypt_status& block) noexcept;

private:
    struct listed_window {
        HWND window;
        UINT message;
    };

    void watch_slot_events() noexcept;

    HANDLE list_mutex_ = nullptr;
    std::forward_list<listed_window> windows_;  // newest first
    std::mutex lifecycle_;                       // start and stop
    HANDLE stop_event_ = nullptr;
    std::thread thread_;
    VXLX_driver_interface driver_;
};
