// The service program: command line, installation, the service entry and
// its control handler, and the run function.

#include "crypt_service.h"

#include <string>

#include "boot_code_updater.h"
#include "crypt_worker.h"
#include "manager/client_manager.h"
#include "util/trace_scope.h"
#include "vxlx/crypt_events.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/handles.h"
#include "win32/module.h"
#include "win32/sync.h"
#include "win32/text.h"
#include "win32/time.h"

namespace {

// Runs the encryption service either under the service control manager or from the console, and
// installs or removes it. With no argument, main hands the thread to the dispatcher, which reaches
// service_main through the_service; "-appmode" calls run_crypt_service directly. Both check local
// access first. The control handler shares status_ with service_main under status_mutex_, and ends
// the run through the stop_ flag and the stop event. The flag carries the decision; the event only
// wakes the waiting loop.
constexpr DWORD run_wait_ms = 1000;
constexpr DWORD stop_poll_ms = 1000;

std::atomic<VXLX_crypt_service*> the_service{nullptr};

// The dispatcher's entry function has no context argument, so the object is found through the
// process-wide pointer. With no live object the call does nothing.
void service_entry(DWORD argc, LPWSTR* argv) {
    if (VXLX_crypt_service* service = the_service) service->service_main(argc, argv);
}

DWORD control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
    // The context is the this pointer that service_main gave when it registered the handler, so
    // the_service is not needed here.
    return static_cast<VXLX_crypt_service*>(context)->service_control_handler(control, event_type,
                                                                             event_data);
}

using ScHandle = win32::ScopedServiceHandle;

bool equals_ignore_case(const char* argument, const char* name) {
    return win32::equals_ignore_case(win32::ansi_to_utf16(argument), win32::ansi_to_utf16(name));
}

// Best effort: if no event source can be had, the text is dropped and the caller carries on.
void report_error_event(const WCHAR* text) noexcept {
    const HANDLE source = RegisterEventSourceW(nullptr, VXLX_SERVICE_NAME);
    if (!source) return;
    LPCWSTR strings[] = {text};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

}  // namespace

VXLX_client_manager_factory VXLX_service_client_managers(VXLX_host& host, VXRDR_host& reader_host,
                                                         vxlx::ClientManagerSeams& seams) {
    // The factory holds references, so the host, reader host and seams must outlive it and its
    // copies. Each call makes a new manager with service_access.
    return [&host, &reader_host, &seams] {
        return std::shared_ptr<vxlx::ClientManagerOps>(std::make_shared<VXLX_client_manager>(
            host, reader_host, seams, VXLX_client_manager::service_access));
    };
}

VXLX_crypt_service::VXLX_crypt_service(Parts parts) : parts_(std::move(parts)) {
    the_service = this;
}

VXLX_crypt_service::~VXLX_crypt_service() {
    VXLX_crypt_service* self = this;
    // Clears the pointer only if it still names this object. If a second object was constructed
    // meanwhile, the exchange fails and the second stays registered.
    the_service.compare_exchange_strong(self, nullptr);
}

int VXLX_crypt_service::main(int argc, const char* const* argv) {
    if (argc < 2) {
        // A process started by the control manager sees its service as start-pending, not running,
        // so it goes on to the dispatcher. A second copy started by hand while the service runs
        // simply returns.
        if (!is_service_running()) start_service_dispatcher();
        return 0;
    }
    const char* command = argv[1];
    if (equals_ignore_case(command, "-install") || equals_ignore_case(command, "-startservice"))
        install_service(true);
    else if (equals_ignore_case(command, "-uninstall") || equals_ignore_case(command, "-stopservice"))
        uninstall_service();
    else if (equals_ignore_case(command, "-appmode") && check_local_access())
        run_crypt_service();
    return 0;
}

// A service that exists already is neither changed nor started.
void VXLX_crypt_service::install_service(bool start) {
    VXLX_trace_scope scope("install_service");
    WCHAR path[VXLX_PATH_CHARS] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, VXLX_PATH_CHARS);
    // A truncated path is reported as a length equal to the buffer size, so it is refused here and
    // never registered as the service's program.
    if (length == 0 || length >= VXLX_PATH_CHARS) return;
    const ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.get()) return;
    // The quotes keep a path with spaces in one piece; unquoted, the part before the first space
    // could be taken as the program.
    const std::u16string quoted = u"\"" + std::u16string(path, length) + u"\"";
    const ScHandle service(CreateServiceW(
        manager.get(), VXLX_SERVICE_NAME, VXLX_SERVICE_DISPLAY_NAME, SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, quoted.c_str(),
        nullptr, nullptr, u"\0", nullptr, nullptr));
    if (!service.get()) {
        scope.print("Error [%08x]: service not created, nothing started\n", GetLastError());
        return;
    }
    if (start) StartServiceW(service.get(), 0, nullptr);
}

// The wait for stop-pending to end is bounded, so a service that hangs in
// its stop does not hang its uninstaller: the delete is then left to a
// second run.
void VXLX_crypt_service::uninstall_service() {
    VXLX_trace_scope scope("uninstall_service");
    const ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.get()) return;
    const ScHandle service(OpenServiceW(manager.get(), VXLX_SERVICE_NAME, SERVICE_ALL_ACCESS));
    if (!service.get()) return;
    SERVICE_STATUS status{};
    // If the stop request is refused, for example because the service is not running, there is
    // nothing to wait for and the delete follows at once.
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        const DWORD began = GetTickCount();
        while (QueryServiceStatus(service.get(), &status) &&
               status.dwCurrentState == SERVICE_STOP_PENDING) {
            // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
            // 0x00000100 gives 0x200, or 512 ms.
            if (GetTickCount() - began >= VXLX_SERVICE_STOP_WAIT_MS) {
                scope.print("The service did not stop in time; not deleted\n");
                return;
            }
            Sleep(stop_poll_ms);
        }
    }
    DeleteService(service.get());
}

bool VXLX_crypt_service::is_service_running() {
    const ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.get()) return false;
    const ScHandle service(OpenServiceW(manager.get(), VXLX_SERVICE_NAME, SERVICE_QUERY_STATUS));
    SERVICE_STATUS status{};
    return service.get() && QueryServiceStatus(service.get(), &status) &&
           status.dwCurrentState == SERVICE_RUNNING;
}

const SERVICE_TABLE_ENTRYW* VXLX_crypt_service::dispatch_table() {
    static WCHAR name[] = u"LxIhCryptService";
    // The null pair ends the table. Both arrays are static because the returned pointer is used
    // after this function has returned.
    static const SERVICE_TABLE_ENTRYW table[] = {{name, &service_entry}, {nullptr, nullptr}};
    return table;
}

void VXLX_crypt_service::start_service_dispatcher() { StartServiceCtrlDispatcherW(dispatch_table()); }

void VXLX_crypt_service::service_main(DWORD, LPWSTR*) {
    // The handler comes first because its handle is needed for every status report; without it not
    // even "stopped" can be reported, so the method just returns.
    status_handle_ = RegisterServiceCtrlHandlerExW(VXLX_SERVICE_NAME, &control_handler, this);
    if (!status_handle_) return;
    {
        const std::lock_guard lock(status_mutex_);
        status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status_.dwServiceSpecificExitCode = 0;
    }
    // Cleared before the access check, which may set it. A refusal then goes from start-pending
    // straight to stopped, carrying ERROR_ACCESS_DENIED.
    exit_code_ = 0;
    if (set_service_status(SERVICE_START_PENDING, 0, VXLX_SERVICE_PENDING_HINT_MS) &&
        check_local_access() && set_service_status(SERVICE_RUNNING, 0, 0))
        run_crypt_service();
    set_service_status(SERVICE_STOPPED, exit_code_, 0);
}

BOOL VXLX_crypt_service::set_service_status(DWORD state, DWORD exit_code, DWORD wait_hint) {
    // The lock also covers the call to the control manager, so reports from the two threads arrive
    // in the order in which status_ changed.
    const std::lock_guard lock(status_mutex_);
    return report_status(state, exit_code, wait_hint);
}

void VXLX_crypt_service::report_for_control(DWORD state, DWORD wait_hint) {
    const std::lock_guard lock(status_mutex_);
    // The control manager must not see a stopped service return to stop-pending because a late
    // control was handled after the final report.
    if (status_.dwCurrentState == SERVICE_STOPPED) return;
    report_status(state ? state : status_.dwCurrentState, 0, wait_hint);
}

BOOL VXLX_crypt_service::report_status(DWORD state, DWORD exit_code, DWORD wait_hint) {
    status_.dwCurrentState = state;
    status_.dwWin32ExitCode = exit_code;
    status_.dwWaitHint = wait_hint;
    // No controls are accepted during start-pending, so the control manager sends a stop only once
    // the service has reported a later state.
    status_.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : VXLX_SERVICE_CONTROLS;
    // Pending reports need a rising check point to show progress, and settled states report 0. A
    // plain run reports 1 for start-pending, 0 for running, 2 for stop-pending and 0 for stopped.
    status_.dwCheckPoint =
        state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : check_point_++;
    return SetServiceStatus(status_handle_, &status_);
}

DWORD VXLX_crypt_service::service_control_handler(DWORD control, DWORD event_type, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // Stop-pending is reported before the stop is requested; the other way round, the main
        // thread could report "stopped" first and this report would be dropped.
        report_for_control(SERVICE_STOP_PENDING, VXLX_SERVICE_PENDING_HINT_MS);
        request_service_stop();
        return 0;
    case SERVICE_CONTROL_POWEREVENT:
        report_for_control(0, 0);
        // Other power events, such as a resume, only repeat the current status.
        if (event_type == PBT_APMSUSPEND) on_power_suspend();
        return 0;
    default:
        report_for_control(0, 0);
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void VXLX_crypt_service::request_service_stop() noexcept {
    // The flag is set before the event. A run loop that wakes and resets the event therefore finds
    // the flag set, and a stop that comes before the event exists is still remembered.
    stop_ = true;
    if (const HANDLE event = stop_event_.load()) SetEvent(event);
}

// The VXFS volume is flushed and dismounted before the machine sleeps,
// unless an installation is under way.
void VXLX_crypt_service::on_power_suspend() noexcept {
    try {
        const std::unique_ptr<vxlx::DiskManagerSeam> disks =
            parts_.seams.make_disk_manager(parts_.host);
        // An exception must not leave this noexcept method, so a failed close is only traced and
        // the control handler still returns normally.
        if (!disks->is_partially_installed()) disks->close();
    } catch (...) {
        VXLX_trace_scope scope("on_power_suspend");
        scope.print("The VXFS volume was not closed for the suspend\n");
    }
}

// The service's managers run everything themselves; in a process without
// local access each operation would fail (or, computed per request, be sent
// to this very service over its pipe), so the service does not start.
bool VXLX_crypt_service::check_local_access() {
    bool local = false;
    try {
        // This manager is made without service_access, so it really asks. One from the service's
        // factory would take the access for granted. An exception counts as no access.
        local = VXLX_client_manager(parts_.host, parts_.reader_host, parts_.seams).has_local_access();
    } catch (...) {
        local = false;
    }
    if (local) return true;
    VXLX_trace_scope scope("check_local_access");
    scope.print("Error [%08x]: the service has no local access; not started\n", ERROR_ACCESS_DENIED);
    report_error_event(u"The drive encryption service has no local administrative access to the "
                       u"drive encryption driver and was not started.");
    // service_main reports this code with "stopped"; in a console run main still returns 0, and
    // the code is available from exit_code().
    exit_code_ = ERROR_ACCESS_DENIED;
    return false;
}

void VXLX_crypt_service::run_crypt_service() {
    VXLX_trace_scope scope("run_crypt_service");
    auto events = std::make_unique<VXLX_crypt_events>(parts_.host);
    auto server = std::make_unique<VXLX_pipe_server>(parts_.host, parts_.reader_host,
                                                     parts_.make_manager);
    auto updater = std::make_unique<VXLX_boot_code_updater>(parts_.host, parts_.reader_host,
                                                            parts_.seams);
    enable_load_driver_privilege();
    // The flag is not cleared here: a stop that came while the parts were
    // being made must not be lost.
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_event_.load()) {
        // Without it the run loop's wait would return at once, for ever.
        exit_code_ = GetLastError();
        scope.print("Error [%08x]: no stop event; not started\n", exit_code_.load());
        return;
    }

    // Finishes before the worker and the pipe listener start, so neither is running while the
    // volume and boot code are updated. It does not throw, so a failed update does not keep the
    // service from running.
    updater->check_for_updates();
    start_crypt_worker(*events, parts_.host, parts_.seams);
    try {
        server->start_pipe_server();
    } catch (const VXLX_error& error) {
        scope.print("Error [%08x]: the pipe listener did not start\n", error.code());
        // The worker has been started by now, so the method does not return here. The flag skips
        // the loop and leads into the shutdown below, which stops the worker.
        stop_ = true;
    }
    while (!stop_) {
        // The result is not examined, because a timeout and a signal both lead back to the flag.
        // The timeout makes the flag be looked at about once a second even without a signal.
        WaitForSingleObject(stop_event_.load(), run_wait_ms);
        ResetEvent(stop_event_.load());
    }
    events->stop_crypt_worker();
    server->stop_pipe_server();

    // The member is emptied before the handle is closed, so a stop request that reads it
    // afterwards finds null and only sets the flag.
    const HANDLE event = stop_event_.exchange(nullptr);
    if (event) CloseHandle(event);
    updater.reset();
    server.reset();
    events.reset();
}
