// The crypt events: making the named events (with the descriptor that keeps
// everyone but the service and administrators to waiting), and the pause,
// resume and stop handshake with the crypt worker.

#include "vxlx/crypt_events.h"

#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/security.h"
#include "win32/sync.h"
#include "win32/system.h"
#include "win32/time.h"

#include <mutex>
#include <system_error>

namespace {

// Writers are the service and administrators; the console and tray only wait.
constexpr const WCHAR* working_sddl =
    u"D:(A;OICI;0x001F0003;;;SY)(A;OICI;0x001F0003;;;BA)(A;OICI;0x00100000;;;WD)";
constexpr const WCHAR* deactivate_complete_sddl =
    u"D:(A;OICI;0x001F0003;;;SY)(A;OICI;0x00100000;;;WD)";
constexpr DWORD poll_ms = 100;

bool is_nt_family() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    return GetVersionExW(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// The descriptor of an SDDL text as security attributes; none off the NT
// family, or when the text could not be made into a descriptor.
class event_security {
public:
    explicit event_security(const WCHAR* sddl) {
        if (!is_nt_family()) return;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                  &descriptor_, nullptr)) {
            descriptor_ = nullptr;
            return;
        }
        attributes_ = {sizeof attributes_, descriptor_, FALSE};
    }
    ~event_security() {
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    event_security(const event_security&) = delete;
    event_security& operator=(const event_security&) = delete;

    LPSECURITY_ATTRIBUTES get() noexcept { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

std::mutex deactivate_complete_mutex;
HANDLE deactivate_complete_handle = nullptr;

// The first object of the process makes the handle; later ones reuse it.
void make_deactivate_complete_event() {
    const std::lock_guard lock(deactivate_complete_mutex);
    if (deactivate_complete_handle != nullptr) return;
    event_security security(deactivate_complete_sddl);
    const std::u16string name = VXLX_crypt_events::event_name(u"Vaultrix.LX.KRD.DeactivateCompleteEvent");
    HANDLE event = CreateEventW(security.get(), TRUE, FALSE, name.c_str());
    if (event == nullptr && GetLastError() == ERROR_ACCESS_DENIED)
        event = OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str());
    deactivate_complete_handle = event;
}

void close_owned(HANDLE& event) noexcept {
    if (event != nullptr) CloseHandle(event);
    event = nullptr;
}

}  // namespace

std::u16string VXLX_crypt_events::event_name(std::u16string_view base) {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    const bool global = GetVersionExW(&info) && info.dwMajorVersion >= 5;
    std::u16string name = global ? u"Global\\" : u"";
    name += base;
    return name;
}

// Manual reset, created clear. A process the descriptor refuses full access
// gets a handle it can wait on.
HANDLE VXLX_crypt_events::open_working_event(std::u16string_view base) {
    event_security security(working_sddl);
    const std::u16string name = event_name(base);
    HANDLE event = CreateEventW(security.get(), TRUE, FALSE, name.c_str());
    if (event == nullptr && GetLastError() == ERROR_ACCESS_DENIED)
        event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    return event;
}

HANDLE VXLX_crypt_events::deactivate_complete_event() noexcept {
    const std::lock_guard lock(deactivate_complete_mutex);
    return deactivate_complete_handle;
}

VXLX_crypt_events::VXLX_crypt_events(VXLX_host& host, VXLX_drive_state_source drive_states,
                                     VXLX_driver_device& device)
    : host_(host), drive_states_(drive_states), driver_(device) {
    VXLX_trace_scope scope("VXLX_crypt_events::VXLX_crypt_events");
    paced_from_ = GetTickCount();
    pause_ = open_working_event(u"Vaultrix.CryptPauseEvent");
    sync_ = open_working_event(u"Vaultrix.CryptSyncEvent");
    started_ = open_working_event(u"Vaultrix.CryptStartedEvent");
    slot_progress_ = open_working_event(VXLX_SLOT_PROGRESS_EVENT);
    slot_state_ = open_working_event(VXLX_SLOT_STATE_EVENT);
    decrypt_deactivate_ = open_working_event(u"DecryptDeactivateCompleteEvent");
    make_deactivate_complete_event();
    reset_worker_state();
}

VXLX_crypt_events::~VXLX_crypt_events() {
    stop_crypt_worker();
    close_owned(sync_);
    close_owned(slot_progress_);
    close_owned(slot_state_);
    close_owned(pause_);
    close_owned(started_);
    close_owned(decrypt_deactivate_);
}

void VXLX_crypt_events::reset_worker_state() noexcept {
    last_letter_ = 0xFF;
    stop_.store(0);
}

bool VXLX_crypt_events::is_set(HANDLE event) const noexcept {
    return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

void VXLX_crypt_events::pause_crypt_worker() {
    VXLX_trace_scope scope("VXLX_crypt_events::pause_crypt_worker");
    SetEvent(pause_);
    if (!is_set(started_)) return;
    // The worker clears sync at the end of every pass; its sink ends a running
    // conversion at the next chunk once pause is set. A worker that died with
    // started left set never clears it, so the wait is bounded.
    const DWORD began = GetTickCount();
    while (is_set(sync_)) {
        if (GetTickCount() - began >= pause_limit_ms) {
            ResetEvent(pause_);
            scope.print("the crypt worker did not go idle\n");
            VXLX_throw(VXLX_ERROR_CRYPT_BUSY);
        }
        Sleep(poll_ms);
    }
}

void VXLX_crypt_events::resume_crypt_worker() noexcept {
    VXLX_trace_scope scope("VXLX_crypt_events::resume_crypt_worker");
    ResetEvent(pause_);
    SetEvent(sync_);
}

void VXLX_crypt_events::start_worker(std::function<void()> body) {
    VXLX_trace_scope scope("VXLX_crypt_events::start_worker");
    if (worker_.joinable()) VXLX_throw(VXLX_ERROR_CRYPT_BUSY);
    try {
        worker_ = std::thread(std::move(body));
    } catch (const std::system_error&) {
        VXLX_throw(VXLX_ERROR_WORKER_START);
    }
}

void VXLX_crypt_events::stop_crypt_worker() noexcept {
    if (!worker_.joinable() || worker_.get_id() == std::this_thread::get_id()) return;
    VXLX_trace_scope scope("VXLX_crypt_events::stop_crypt_worker");
    stop_.store(1);
    SetEvent(sync_);
    worker_.join();
    reset_worker_state();
}
