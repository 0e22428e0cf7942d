#pragma once
// CServiceModule: the domain service program's module. It registers and
// unregisters the program (AppID, the four classes, the type library and,
// in service mode, the Windows service "VUZedozi"), and runs it either as
// that service under the service manager or as a COM local server that
// ends when its last object is released. Every COM call runs on the one
// apartment thread of Run.
//
// One module per process: it becomes the process's module when made (the
// service entry points reach it through a process-wide pointer) until it is
// destroyed.

#include <cstdarg>
#include <string>
#include <string_view>

#include "com/server_module.h"
#include "win32/services.h"
#include "win32/types.h"

inline constexpr std::size_t VXLX_SERVICE_TEXT_CHARS = 256;

// How wWinMain reads its command line.
enum class VXLX_service_command { run, unregister, register_local_server, register_service };

// Scans `command_line` (what follows the program path) at each "-" or "/":
// the whole rest of the line, in any case, must be "UnregServer" or "Unreg",
// "RegServer" or "Service", else the scan goes on at the next "-" or "/".
// So a switch counts only as the last word of the line.
VXLX_service_command VXLX_scan_command_line(std::u16string_view command_line);

class CServiceModule {
public:
    CServiceModule();
    ~CServiceModule();
    CServiceModule(const CServiceModule&) = delete;
    CServiceModule& operator=(const CServiceModule&) = delete;

    // The process's module, or null.
    static CServiceModule* current();

    // The object map over `instance` (null: the program), the service name
    // (string 100), the display text (string 101) and the AppID replacement.
    void Init(HINSTANCE instance);
    void Term();

    // Registration runs; each returns 0 or an error (a Win32 error from the
    // registry, an HRESULT from the registrar).
    LONG RegisterServer(bool service);
    LONG UnregisterServer();

    // The service "VUZedozi" (own process, demand start, the quoted program
    // path, dependency RPCSS); failures are message boxes on standard error.
    bool IsInstalled();
    bool Install();
    bool Uninstall();

    // Runs the service dispatcher when this is the service (falling back to
    // a local server when no manager started the process), else Run.
    void Start();
    // The dispatcher's service main and the service's control handler.
    void ServiceMain(DWORD argc, LPWSTR* argv);
    void Handler(DWORD control);
    // The apartment thread's life: COM, security, the class objects, the
    // message loop until WM_QUIT, and back.
    void Run();
    // The module's lock; at 0 a local server's loop is told to end.
    LONG Lock();
    LONG Unlock();

    // "Service started" and the like: an informational event of the source
    // named after the service when this is the service, standard output
    // otherwise.
    void LogEvent(const WCHAR* format, ...);
    void SetServiceStatus(DWORD state);

    bool is_service() const { return service_; }
    void set_service(bool service) { service_ = service; }
    DWORD exit_code() const { return status_.dwWin32ExitCode; }
    const WCHAR* service_name() const { return service_name_; }
    com::ServerModule& com_module() { return com_; }

private:
    void Unlock_reached_zero();
    void post_quit();

    WCHAR service_name_[VXLX_SERVICE_TEXT_CHARS] = {};
    WCHAR display_text_[VXLX_SERVICE_TEXT_CHARS] = {};
    SERVICE_STATUS_HANDLE status_handle_ = nullptr;
    SERVICE_STATUS status_{};
    DWORD thread_id_ = 0;
    bool service_ = false;
    com::ServerModule com_;
};

// The program's entry: the module made and initialised over `instance`,
// the type library registered (result ignored), then the command line.
// Returns the process's exit code.
int wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR command_line, int show);
