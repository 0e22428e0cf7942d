#pragma once
// The service-control subset: the manager half (open the machine's service
// manager, create, open, start, control, query, delete services) talks to
// the service manager of the running kernel host over run/scm.sock; the
// service half (dispatcher, control handlers, status reports) talks to the
// manager over the control channel the manager handed the process. Tests
// replace both halves with FakeScm (services_test_hooks.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/files.h"  // DELETE
#include "win32/types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;

inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x01;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x04;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 0x0D;

inline constexpr DWORD PBT_APMSUSPEND = 0x0004;
inline constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x0012;

inline constexpr DWORD ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_DEPENDENCY_FAIL = 1068;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, LPVOID event_data,
                                        LPVOID context);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// ---- the manager half. Handles close with CloseServiceHandle.

// Local only: `machine` null, empty or this computer's name, else 1722; no
// manager answering on run/scm.sock: 1722.
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
// Names: 1-256 characters, no '/' or '\' (123). 1073 when it exists, 1072
// while a service of that name is marked for deletion. Administrators or
// LocalSystem only (5). `dependencies` is a double-NUL-terminated list.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCWSTR binary_path, LPCWSTR load_order_group, LPDWORD tag_id,
                         LPCWSTR dependencies, LPCWSTR account, LPCWSTR password);
// 1060 for an unknown name.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
// 1056 running, 1058 disabled, 1068 a dependency that cannot run, 2 a
// missing image, 5 an image not root's or writable by others, 1053 when the
// process does not reach its dispatcher in time. The arguments follow the
// service name in ServiceMain's argv.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// STOP, PAUSE, CONTINUE, INTERROGATE and 128-255. SHUTDOWN or POWEREVENT
// (the manager's own) and others: 87; not accepted: 1052; start-pending:
// 1061; not active: 1062; a handler that does not return in time: 1053.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// SC_STATUS_PROCESS_INFO into a SERVICE_STATUS_PROCESS (122 when `size` is
// smaller, `needed` set).
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size,
                          LPDWORD needed);
// Marks the service; it goes when it is stopped and its last handle is
// closed. 1072 when already marked.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

// ---- the service half

// Runs the table's services: each ServiceMain on its own thread, control
// handlers one at a time on the calling thread. Returns when every started
// service reported SERVICE_STOPPED. Not started by a service manager: 1063.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
// 1060 for a name not in the dispatcher's table. Only Ex handlers get
// SERVICE_CONTROL_POWEREVENT (with its event type and data).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
// 87 for a state outside 1-7 or a type without the own- or share-process
// bit; 6 for a handle that is not registered.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

namespace win32 {

inline constexpr std::size_t max_service_name = 256;
// The environment variable naming the control channel's descriptor.
inline constexpr char service_channel_variable[] = "VX_SERVICE_CHANNEL";

// A service's entry in the database, as CreateServiceW gives it.
struct ServiceConfig {
    std::u16string name;
    std::u16string display_name;
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD start = SERVICE_DEMAND_START;
    DWORD error_control = SERVICE_ERROR_NORMAL;
    std::u16string image_path;
    std::vector<std::u16string> dependencies;
    std::u16string object_name;  // empty: LocalSystem
};

// An open manager or service handle, closed on destruction (null: nothing).
class ScopedServiceHandle {
public:
    explicit ScopedServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ScopedServiceHandle() {
        if (handle_) CloseServiceHandle(handle_);
    }
    ScopedServiceHandle(const ScopedServiceHandle&) = delete;
    ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;
    SC_HANDLE get() const { return handle_; }

private:
    SC_HANDLE handle_;
};

// Controls a caller may send: stop, pause, continue, interrogate, 128-255.
bool is_valid_user_control(DWORD control);

// 0 or ERROR_INVALID_NAME for a service name.
DWORD check_service_name(std::u16string_view name);

// A command line from ImagePath: quoted, the quoted path and the rest as
// arguments; unquoted, the whole text when it names a file (`is_file`),
// else up to the first blank. Never a shorter prefix of a blank-holding
// name. Empty or an unclosed quote: nullopt.
struct ImageCommand {
    std::u16string path;
    std::vector<std::u16string> arguments;
};
std::optional<ImageCommand> parse_image_path(
    std::u16string_view image_path, const std::function<bool(std::u16string_view)>& is_file);

// A program path as a regular file of this machine's local folders (its
// Linux path in `local`), or ERROR_FILE_NOT_FOUND.
DWORD local_image(std::u16string_view path, std::string& local);
// local_image succeeds: the `is_file` of parse_image_path for programs.
bool names_a_local_file(std::u16string_view path);

}  // namespace win32
