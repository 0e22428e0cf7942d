#pragma once
// The drive encryption service as a program: its command line (install,
// uninstall, console run, service), its control handling and status
// reports, and the run function that starts and stops the update check,
// the crypt worker and the pipe server in a fixed order.
//
// One object per process (the service entry points reach it through a
// process-wide pointer while it lives). The parts it runs on are given, so
// tests run it over fakes.

#include <atomic>
#include <memory>
#include <mutex>

#include "manager/client_manager_seams.h"
#include "pipe_server.h"
#include "win32/services.h"
#include "win32/types.h"

class VXLX_host;
class VXRDR_host;

inline constexpr WCHAR VXLX_SERVICE_NAME[] = u"LxIhCryptService";
inline constexpr WCHAR VXLX_SERVICE_DISPLAY_NAME[] = u"Drive Encryption Service";
// Stop, shutdown and power events.
inline constexpr DWORD VXLX_SERVICE_CONTROLS = 0x45;
inline constexpr DWORD VXLX_SERVICE_PENDING_HINT_MS = 3000;
// How long uninstall waits for the service to leave stop-pending.
inline constexpr DWORD VXLX_SERVICE_STOP_WAIT_MS = 30000;

// The service's client managers: each has local access without asking, so
// no request is ever sent back over the pipe to the service itself.
VXLX_client_manager_factory VXLX_service_client_managers(VXLX_host& host, VXRDR_host& reader_host,
                                                         vxlx::ClientManagerSeams& seams);

class VXLX_crypt_service {
public:
    struct Parts {
        VXLX_host& host;
        VXRDR_host& reader_host;
        vxlx::ClientManagerSeams& seams;
        VXLX_client_manager_factory make_manager;  // the pipe handlers' managers
    };

    // Becomes the process's service object until destroyed.
    explicit VXLX_crypt_service(Parts parts);
    ~VXLX_crypt_service();
    VXLX_crypt_service(const VXLX_crypt_service&) = delete;
    VXLX_crypt_service& operator=(const VXLX_crypt_service&) = delete;

    // The command line; always 0. "-appmode" runs until request_service_stop
    // (the program wires SIGINT and SIGTERM to it).
    int main(int argc, const char* const* argv);

    void install_service(bool start);
    void uninstall_service();
    bool is_service_running();
    void start_service_dispatcher();
    // The dispatcher's one entry: LxIhCryptService on this process's object.
    static const SERVICE_TABLE_ENTRYW* dispatch_table();

    void service_main(DWORD argc, LPWSTR* argv);
    // Thread-safe: the control handler and the service's main thread report.
    BOOL set_service_status(DWORD state, DWORD exit_code, DWORD wait_hint);
    // Once "stopped" has been reported, a control reports nothing more.
    DWORD service_control_handler(DWORD control, DWORD event_type, void* event_data);
    void request_service_stop() noexcept;
    void on_power_suspend() noexcept;
    // Whether the process has local access, which the service's managers
    // take for granted (VXLX_service_client_managers). Without it the
    // refusal is traced and written to the event log, and the exit code to
    // report is ERROR_ACCESS_DENIED.
    bool check_local_access();
    // The body; a stop event that cannot be made ends it before anything is
    // started, with that error as the exit code to report.
    void run_crypt_service();
    // What the run ended with (0, or why it could not run).
    DWORD exit_code() const noexcept { return exit_code_; }

private:
    // Under status_mutex_.
    BOOL report_status(DWORD state, DWORD exit_code, DWORD wait_hint);
    // A control's report (0: the current state again); none after "stopped".
    void report_for_control(DWORD state, DWORD wait_hint);

    Parts parts_;
    std::mutex status_mutex_;
    SERVICE_STATUS status_{};  // under status_mutex_
    SERVICE_STATUS_HANDLE status_handle_ = nullptr;
    DWORD check_point_ = 1;  // under status_mutex_
    std::atomic<DWORD> exit_code_{0};
    std::atomic<bool> stop_{false};
    std::atomic<HANDLE> stop_event_{nullptr};
};
