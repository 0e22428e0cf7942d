// The deactivation watcher's thread: the wait on the service's event, the
// broadcast after every wake, the restart box and the restart, and a stop
// that wakes every wait and box of the thread instead of killing it.

#include "tray_dialog.h"

#include <algorithm>
#include <system_error>

#include "console_strings.h"
#include "manager/client_manager.h"
#include "obgw/obgw_host.h"
#include "ui/message_box.h"
#include "ui/messages.h"
#include "ui/shell.h"
#include "util/trace_scope.h"
#include "vxlx/crypt_events.h"
#include "win32/errors.h"
#include "win32/sync.h"
#include "win32/threads.h"
#include "win32/time.h"

namespace {

// The real-time slice in which a pause looks at the platform's clock again.
constexpr DWORD pause_slice_ms = 100;

// Every host window hears that the watcher woke (wParam 1, lParam 0).
void broadcast_notification(UINT message) noexcept {
    if (message != 0) PostMessageW(HWND_BROADCAST, message, 1, 0);
}

// The machine restarts once the user has been told; neither a refused
// privilege nor a refused restart is anything the watcher can mend.
void restart_machine(const VXLX_trace_scope& scope) noexcept {
    if (!enable_process_privilege(u"SeShutdownPrivilege"))
        scope.print("SeShutdownPrivilege not enabled: %u\n",
                    static_cast<unsigned>(GetLastError()));
    if (!ExitWindowsEx(EWX_REBOOT | EWX_FORCEIFHUNG, SHTDN_REASON_FLAG_PLANNED))
        scope.print("ExitWindowsEx failed: %u\n", static_cast<unsigned>(GetLastError()));
}

}  // namespace

CVxLxKrdTrayDialog::~CVxLxKrdTrayDialog() { stop(); }

bool CVxLxKrdTrayDialog::start() {
    VXLX_trace_scope scope("CVxLxKrdTrayDialog::start");
    const std::lock_guard lock(lifecycle_);
    if (thread_.joinable()) return true;
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_event_ == nullptr) return false;
    stopping_ = false;
    thread_id_ = 0;
    try {
        thread_ = std::thread([this] { watch(); });
        return true;
    } catch (const std::system_error&) {
        scope.print("the watcher thread could not be started\n");
        CloseHandle(stop_event_);
        stop_event_ = nullptr;
        return false;
    }
}

bool CVxLxKrdTrayDialog::running() const {
    const std::lock_guard lock(lifecycle_);
    return thread_.joinable();
}

// The flag goes first: a watcher whose queue did not exist yet when the quit
// was posted sees it before it could show a box.
void CVxLxKrdTrayDialog::stop() noexcept {
    const std::lock_guard lock(lifecycle_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    SetEvent(stop_event_);
    if (const DWORD id = thread_id_.load(); id != 0) PostThreadMessageW(id, WM_QUIT, 0, 0);
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // a caller on the watcher itself cannot join it
    } else {
        thread_.join();
    }
    CloseHandle(stop_event_);
    stop_event_ = nullptr;
}

void CVxLxKrdTrayDialog::watch() noexcept {
    VXLX_trace_scope scope("CVxLxKrdTrayDialog::watch");
    // The queue exists before the id is published, so stop's WM_QUIT is
    // never lost to a queue made later.
    ui::ensure_thread_queue();
    thread_id_ = GetCurrentThreadId();
    const UINT broadcast = RegisterWindowMessageW(OBGW_BROADCAST_NOTIFICATION);
    HANDLE event = nullptr;
    while (!stopping()) {
        // Until the service made it, a user's watcher has nothing to open.
        if (event == nullptr)
            event = VXLX_crypt_events::open_working_event(VXLX_DECRYPT_DEACTIVATE_COMPLETE_EVENT);
        const HANDLE waits[] = {event, stop_event_};
        const DWORD woke = event != nullptr ? WaitForMultipleObjects(2, waits, FALSE, INFINITE)
                                            : WAIT_FAILED;
        if (woke == WAIT_OBJECT_0 + 1 || stopping()) break;
        broadcast_notification(broadcast);
        if (woke != WAIT_OBJECT_0) {
            scope.print("wait failed: %u\n", static_cast<unsigned>(GetLastError()));
            if (!pause()) break;
            continue;
        }
        if (!answer_completion(event)) break;
    }
    if (event != nullptr) CloseHandle(event);
}

// The event is reset before the box, so one completion gives one box and one
// restart. A handle that may only wait cannot reset it: that watcher waits
// again only once the event is seen clear.
bool CVxLxKrdTrayDialog::answer_completion(HANDLE event) noexcept {
    VXLX_trace_scope scope("CVxLxKrdTrayDialog::answer_completion");
    const bool reset = ResetEvent(event) != FALSE;
    if (!reset)
        scope.print("the event cannot be reset here: %u\n", static_cast<unsigned>(GetLastError()));
    if (stopping()) return false;
    try {
        const std::u16string text = VXLX_console_string(IDS_TRAY_DEACTIVATED);
        const std::u16string caption = VXLX_console_string(IDS_TRAY_CAPTION);
        MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_SYSTEMMODAL);
    } catch (...) {
        scope.print("the restart box could not be shown\n");
    }
    // A stop ended the box (or came while it showed): nobody asked to restart.
    if (stopping()) return false;
    restart_machine(scope);
    if (reset) return true;
    while (WaitForSingleObject(event, 0) == WAIT_OBJECT_0)
        if (!pause()) return false;
    scope.print("the event is clear again\n");
    return true;
}

bool CVxLxKrdTrayDialog::pause() noexcept {
    const DWORD began = GetTickCount();
    for (;;) {
        const DWORD passed = GetTickCount() - began;
        if (passed >= VXLX_TRAY_RETRY_MS) return !stopping();
        const DWORD slice = std::min(VXLX_TRAY_RETRY_MS - passed, pause_slice_ms);
        const DWORD woke = WaitForSingleObject(stop_event_, slice);
        if (woke == WAIT_OBJECT_0 || stopping()) return false;
        // Without its stop event the pause still ends on time, paced by the
        // clock instead of the wait.
        if (woke == WAIT_FAILED) Sleep(slice);
    }
}
