// The service module's running half: the program's entry, the service
// dispatcher and control handler, and the apartment thread that serves
// every COM call until it is told to quit.

#include "service_module.h"

#include "application_context.h"
#include "com/activation.h"
#include "com/guid_text.h"
#include "host/domain_interfaces.h"
#include "host/service_marshalling.h"
#include "module_resources.h"
#include "service_classes.h"
#include "ui/messages.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/threads.h"

namespace {

void service_main_entry(DWORD argc, LPWSTR* argv) {
    if (CServiceModule* module = CServiceModule::current()) module->ServiceMain(argc, argv);
}

void handler_entry(DWORD control) {
    if (CServiceModule* module = CServiceModule::current()) module->Handler(control);
}

// Whether HKCR\AppID\{AppID} names a service; 0, or the error opening
// either key.
LSTATUS read_run_mode(bool& service) {
    HKEY appids = nullptr;
    if (const LSTATUS error = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, KEY_READ, &appids);
        error != ERROR_SUCCESS)
        return error;
    HKEY appid = nullptr;
    const std::u16string name = com::guid_text(APPID_VxLxAuthenticatorService);
    const LSTATUS error = RegOpenKeyExW(appids, name.c_str(), 0, KEY_READ, &appid);
    RegCloseKey(appids);
    if (error != ERROR_SUCCESS) return error;
    WCHAR value[VXLX_SERVICE_TEXT_CHARS] = {};
    DWORD size = sizeof value;
    service = RegQueryValueExW(appid, u"LocalService", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS;
    RegCloseKey(appid);
    return ERROR_SUCCESS;
}

}  // namespace

void CServiceModule::Start() {
    if (service_) {
        const SERVICE_TABLE_ENTRYW table[] = {{service_name_, &service_main_entry},
                                              {nullptr, nullptr}};
        // Not started by the service manager: serve as a local server.
        if (!StartServiceCtrlDispatcherW(table)) service_ = false;
    }
    if (!service_) Run();
}

// "Service stopped" is written before the stopped state is reported: once
// it is, the dispatcher returns and the process may end at any moment.
void CServiceModule::ServiceMain(DWORD, LPWSTR*) {
    status_.dwCurrentState = SERVICE_START_PENDING;
    status_handle_ = RegisterServiceCtrlHandlerW(service_name_, &handler_entry);
    if (!status_handle_) {
        LogEvent(u"Handler not installed");
        return;
    }
    status_.dwWin32ExitCode = 0;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
    SetServiceStatus(SERVICE_START_PENDING);
    Run();
    LogEvent(u"Service stopped");
    SetServiceStatus(SERVICE_STOPPED);
}

void CServiceModule::Handler(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
        SetServiceStatus(SERVICE_STOP_PENDING);
        post_quit();
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
        break;
    default:
        LogEvent(u"Bad service request");
    }
}

// The class objects are published for local activation only, and who may
// call them is COM's admission (Administrators, LocalSystem and the AppID's
// AccessPermission). A server that cannot publish them has nothing to
// serve and would never see its last release, so it does not wait.
void CServiceModule::Run() {
    thread_id_ = GetCurrentThreadId();
    ui::ensure_thread_queue();
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    host::register_service_marshalling();
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    com_.set_on_zero([this] { Unlock_reached_zero(); });
    const HRESULT published = com_.register_class_objects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
    if (SUCCEEDED(published)) {
        LogEvent(u"Service started");
        if (service_) SetServiceStatus(SERVICE_RUNNING);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    } else {
        status_.dwWin32ExitCode = static_cast<DWORD>(published);
    }
    com_.revoke_class_objects();
    com_.set_on_zero(nullptr);
    if (SUCCEEDED(apartment)) CoUninitialize();
}

LONG CServiceModule::Lock() { return com_.Lock(); }

LONG CServiceModule::Unlock() { return com_.Unlock(); }

// A local server ends with its last object and lock; a service runs until
// it is stopped.
void CServiceModule::Unlock_reached_zero() {
    if (!service_) post_quit();
}

void CServiceModule::post_quit() { PostThreadMessageW(thread_id_, WM_QUIT, 0, 0); }

int wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR command_line, int) {
    CServiceModule module;
    module.Init(instance);
    set_module_instance(instance);
    // Only this process appends to the log, whichever way it runs.
    set_owner_only_trace_log(true);
    RegisterTypeLib(VXLX_service_type_library(), module.com_module().module_path().c_str(), nullptr);

    switch (VXLX_scan_command_line(command_line ? command_line : u"")) {
    case VXLX_service_command::unregister: return module.UnregisterServer();
    case VXLX_service_command::register_local_server: return module.RegisterServer(false);
    case VXLX_service_command::register_service: return module.RegisterServer(true);
    case VXLX_service_command::run: break;
    }
    bool service = false;
    if (const LSTATUS error = read_run_mode(service); error != ERROR_SUCCESS) return error;
    module.set_service(service);
    module.Start();
    return static_cast<int>(module.exit_code());
}
