// The service module's registration half: the command-line scan, the
// module's set-up, registration and unregistration, the service's
// installation and removal, and its event texts.

#include "service_module.h"

#include <atomic>
#include <cstdio>

#include "com/activation.h"
#include "com/guid_text.h"
#include "host/domain_interfaces.h"
#include "module_resources.h"
#include "service_classes.h"
#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/format.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace {

// Holds the first module made; a module made while another is registered leaves this pointer
// alone.
std::atomic<CServiceModule*> the_module{nullptr};

// Under HKCR; the service's value names in it.
const std::u16string& appid_key() {
    // Must use the same GUID as the APPID replacement in Init, since RegisterServer opens under
    // this name the key that the script has just written.
    static const std::u16string key = u"AppID\\" + com::guid_text(APPID_VxLxAuthenticatorService);
    return key;
}
constexpr char16_t local_service_value[] = u"LocalService";
constexpr char16_t service_parameters_value[] = u"ServiceParameters";
constexpr char16_t service_parameters[] = u"-Service";

// The service manager's failures are shown as message boxes would be; the
// program has no desktop, so they go to standard error.
void message_box(const char16_t* text, const WCHAR* caption) {
    std::fprintf(stderr, "%s: %s\n", win32::utf16_to_utf8(caption).c_str(),
                 win32::utf16_to_utf8(text).c_str());
}

using Key = win32::UniqueKey;

LSTATUS set_text(HKEY key, const char16_t* name, std::u16string_view text) {
    // A REG_SZ size is in bytes and counts the terminator, so "-Service" with its 8 characters is
    // written as 9 * 2 = 18 bytes. The text must therefore be followed by a null: a view of part
    // of a longer string would store the next character instead.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// Balances one CoInitialize of the registration runs.
class ComScope {
public:
    ComScope() : result_(CoInitialize(nullptr)) {}
    // S_FALSE, returned when COM is already up on this thread, also counts as success and also
    // needs its CoUninitialize.
    ~ComScope() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

struct Switch {
    const char16_t* name;
    VXLX_service_command command;
};

// Names are compared whole, so "Unreg" cannot catch "UnregServer" and the order of the rows does
// not matter.
constexpr Switch switches[] = {
    {u"UnregServer", VXLX_service_command::unregister},
    {u"Unreg", VXLX_service_command::unregister},
    {u"RegServer", VXLX_service_command::register_local_server},
    {u"Service", VXLX_service_command::register_service},
};

}  // namespace

VXLX_service_command VXLX_scan_command_line(std::u16string_view command_line) {
    // For "-RegServer -Service" the first stop compares "RegServer -Service", which matches no
    // name; the second compares "Service" and gives register_service. A trailing blank, as in
    // "-Service ", spoils the match and the result is run.
    for (std::size_t at = command_line.find_first_of(u"-/"); at != std::u16string_view::npos;
         at = command_line.find_first_of(u"-/", at + 1)) {
        for (const Switch& s : switches) {
            if (win32::equals_ignore_case(command_line.substr(at + 1), s.name)) return s.command;
        }
    }
    return VXLX_service_command::run;
}

CServiceModule::CServiceModule() {
    CServiceModule* none = nullptr;
    // The exchange succeeds only from null, so it never displaces a module already registered.
    the_module.compare_exchange_strong(none, this);
}

CServiceModule::~CServiceModule() {
    // COM's part is torn down while current() still finds this module. The exchange then clears
    // the pointer only if it names this one.
    Term();
    CServiceModule* self = this;
    the_module.compare_exchange_strong(self, nullptr);
}

CServiceModule* CServiceModule::current() { return the_module.load(); }

void CServiceModule::Init(HINSTANCE instance) {
    com_.init(VXLX_service_object_map(), instance, &VXLX_service_type_library());
    // Both the AppID script and the class scripts contain %APPID%, so this has to be in place
    // before any registration run.
    com_.add_replacement(u"APPID", com::guid_text(APPID_VxLxAuthenticatorService));
    // The loaded name serves as service name, message caption, event source and LocalService
    // value; until Init has run it is empty.
    VXLX_load_string(instance, VXLX_IDS_SERVICE_NAME, service_name_, VXLX_SERVICE_TEXT_CHARS);
    VXLX_load_string(instance, VXLX_IDS_DISPLAY_TEXT, display_text_, VXLX_SERVICE_TEXT_CHARS);
    status_ = SERVICE_STATUS{};
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_STOPPED;
    status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
}

void CServiceModule::Term() { com_.term(); }

LONG CServiceModule::RegisterServer(bool service) {
    const ComScope com;
    if (FAILED(com.result())) return com.result();
    // An earlier service is removed first in either mode, so registering as a local server after a
    // service run leaves no service behind.
    Uninstall();
    com_.update_registry_from_script(VXLX_service_appid_script(), true);

    // The script above creates this key; opening does not, and would fail on a fresh machine if it
    // came first.
    Key appid;
    if (const LSTATUS error = RegOpenKeyExW(HKEY_CLASSES_ROOT, appid_key().c_str(), 0, KEY_WRITE,
                                            appid.put());
        error != ERROR_SUCCESS)
        return error;
    // While LocalService is present COM starts the service instead of the LocalServer32 program,
    // so it is cleared here and written again only in service mode.
    RegDeleteValueW(appid.get(), local_service_value);
    if (service) {
        set_text(appid.get(), local_service_value, service_name_);
        set_text(appid.get(), service_parameters_value, service_parameters);
        Install();
    }
    return com_.register_server(true);
}

// Undoes either kind of registration: Uninstall returns at once when there is no service to
// remove.
LONG CServiceModule::UnregisterServer() {
    const ComScope com;
    if (FAILED(com.result())) return com.result();
    com_.update_registry_from_script(VXLX_service_appid_script(), false);
    Uninstall();
    com_.unregister_server(true);
    return 0;
}

bool CServiceModule::IsInstalled() {
    const win32::ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // False therefore means "not found or not able to look": a caller without full access to the
    // manager gets it too. Install then fails on its own open and shows the message.
    if (!manager.get()) return false;
    const win32::ScopedServiceHandle service(
        OpenServiceW(manager.get(), service_name_, SERVICE_QUERY_STATUS));
    return service.get() != nullptr;
}

// The binary path is quoted: unquoted, a path with blanks would let the
// manager start whatever program a shorter prefix of it names, as
// LocalSystem.
bool CServiceModule::Install() {
    if (IsInstalled()) return true;
    const win32::ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.get()) {
        message_box(u"Couldn't open service manager", service_name_);
        return false;
    }
    const std::u16string binary = u"\"" + com_.module_path() + u"\"";
    // The null account makes the service run as LocalSystem. The dependency list must end in two
    // nulls: the one written in the literal and the literal's own terminator.
    const win32::ScopedServiceHandle service(CreateServiceW(
        manager.get(), service_name_, service_name_, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, u"RPCSS\0",
        nullptr, nullptr));
    if (!service.get()) {
        message_box(u"Couldn't create service", service_name_);
        return false;
    }
    return true;
}

bool CServiceModule::Uninstall() {
    if (!IsInstalled()) return true;
    const win32::ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.get()) {
        message_box(u"Couldn't open service manager", service_name_);
        return false;
    }
    const win32::ScopedServiceHandle service(
        OpenServiceW(manager.get(), service_name_, SERVICE_STOP | DELETE));
    if (!service.get()) {
        message_box(u"Couldn't open service", service_name_);
        return false;
    }
    SERVICE_STATUS status{};
    // The result is ignored because the call fails for a service that is already stopped, which is
    // the usual case. One still running is marked by DeleteService and disappears once it has
    // stopped and its handles are closed.
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    if (DeleteService(service.get())) return true;
    message_box(u"Service could not be deleted", service_name_);
    return false;
}

void CServiceModule::LogEvent(const WCHAR* format, ...) {
    WCHAR text[VXLX_SERVICE_TEXT_CHARS];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 255 characters and a null rather than failing.
    _vsnwprintf_s(text, VXLX_SERVICE_TEXT_CHARS, _TRUNCATE, format, args);
    va_end(args);
    if (!service_) {
        std::printf("%s\n", win32::utf16_to_utf8(text).c_str());
        // Flushed at once so that the line appears even when output goes to a file or pipe.
        std::fflush(stdout);
        return;
    }
    const HANDLE source = RegisterEventSourceW(nullptr, service_name_);
    if (!source) return;
    LPCWSTR strings[] = {text};
    // Event number 0 with the finished text as its single string; the machine test reads the log
    // back in this form.
    ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

// Changes the state alone; the other fields are reported as they stand in status_. The member
// hides the Win32 function of the same name, hence the leading :: in the call.
void CServiceModule::SetServiceStatus(DWORD state) {
    status_.dwCurrentState = state;
    ::SetServiceStatus(status_handle_, &status_);
}
