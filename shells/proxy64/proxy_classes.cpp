// The proxies' service creation, the authenticator's Get, the registration
// scripts, the type library and the marshalling code's interfaces.

#include "proxy_classes.h"

#include <array>
#include <string>

#include "com/activation.h"
#include "host/service_marshalling.h"
#include "proxy_log.h"
#include "class_script.h"
#include "win32/errors.h"

// Turns a proxy's first call into a live object of the service and supplies the static tables that
// the library's exports read. A proxy's Get or Set asks ServiceLink for its pointer; while there
// is none, ServiceLink comes here under its lock, and later calls use the cached pointer. A failed
// creation leaves that pointer null, so the next call tries again. The accessors at the end hand
// out static data that DllMain and the registration exports share.
HRESULT VXLX_proxy64_create_service(const char* method, REFCLSID clsid, REFIID iid, void** into) {
    // The service runs as a local server: its interfaces cross only once
    // their tables are known in this process (a second call changes nothing).
    host::register_service_marshalling();
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, into);
    if (FAILED(hr)) {
        *into = nullptr;
        // Taken before GetProxyLog(), whose first use makes Win32 calls that could replace the
        // thread's last error.
        const DWORD last_error = GetLastError();
        GetProxyLog().Write("%s: failed to create instance, hres = %x, last err = %x\n", method,
                            static_cast<unsigned>(hr), static_cast<unsigned>(last_error));
    }
    return hr;
}

// Follows the same path as SevenParameterProxy::Get, with five parameters. When no service can be
// made, the creation's HRESULT is returned and output, result and error stay unwritten.
HRESULT CVxLxAuthenticatorProxy64::Get(enGWANCommand command, VARIANT input, VARIANT* output,
                                       LONG* result, BSTR* error) {
    HRESULT hr = S_OK;
    IIVxLxAuthentication32* const target = service("CVxLxAuthenticatorProxy64::Get", hr);
    return target ? target->Get(command, input, output, result, error) : hr;
}

namespace {

// The class key's in-process server, apartment-threaded, under the AppID.
constexpr char16_t inproc_server_items[] =
    u"            InprocServer32 = s '%MODULE%'\n"
    u"            {\n"
    u"                val ThreadingModel = s 'Apartment'\n"
    u"            }\n"
    u"            val AppID = s '%APPID%'\n";

// Built once, on the first call, which DllMain makes at process attach; later calls return the
// same table.
const VXLX_class_table<4>& scripts() {
    static const VXLX_class_table<4> made({{
        {&CLSID_VxLxActivatorProxy64, com::create_instance<CVxLxActivatorProxy64>,
         u"Proxy64.VxLxActivatorProxy64", u"VxLxActivatorProxy64 Class", true},
        {&CLSID_VxLxAuthenticatorProxy64, com::create_instance<CVxLxAuthenticatorProxy64>,
         u"Proxy64.VxLxAuthenticatorProxy64", u"VxLxAuthenticatorProxy64 Class", true},
        {&CLSID_VxLxPolicyManagerProxy64, com::create_instance<CVxLxPolicyManagerProxy64>,
         u"Proxy64.VxLxPolicyManagerProxy64", u"VxLxPolicyManagerProxy64 Class", true},
        {&CLSID_VxLxTokenConfigManagerProxy64, com::create_instance<CVxLxTokenConfigManagerProxy64>,
         u"Proxy64.VxLxTokenConfigManagerProxy64", u"VxLxTokenConfigManagerProxy64 Class", true},
    }}, inproc_server_items, LIBID_Proxy64Lib);
    return made;
}

// DllMain must add the APPID replacement before this script runs. The same text serves
// registration (true) and removal (false); NoRemove keeps the AppID key itself, which other
// libraries use too.
constexpr char16_t appid_script[] = uR"(
HKCR
{
    NoRemove AppID
    {
        '%APPID%' = s 'Proxy64'
        'Proxy64.DLL'
        {
            val AppID = s '%APPID%'
        }
    }
}
)";

// These are the host's interfaces that the proxy classes implement; the library's own four are in
// `proxied`.
constexpr com::TypeLibInterface library_interfaces[] = {
    {&IID_IGWDomainActivator, u"IGWDomainActivator"},
    {&IID_IGWAuthentication, u"IGWAuthentication"},
    {&IID_IGWTokenConfigManager, u"IGWTokenConfigManager"},
    {&IID_IGWDomainPolicyManager, u"IGWDomainPolicyManager"},
};

constexpr com::TypeLibrary type_library{&LIBID_Proxy64Lib, 1, 0, u"Proxy64 1.0 Type Library",
                                        library_interfaces};

// Get and Set after IUnknown's three; the authenticator has Get only.
constexpr com::ProxiedInterface proxied[] = {
    {&IID_IVxLxPolicyManagerProxy64, u"IVxLxPolicyManagerProxy64", 5},
    {&IID_IVxLxTokenConfigManagerProxy64, u"IVxLxTokenConfigManagerProxy64", 5},
    {&IID_IVxLxActivatorProxy64, u"IVxLxActivatorProxy64", 5},
    {&IID_IVxLxAuthenticatorProxy64, u"IVxLxAuthenticatorProxy64", 4},
};

// The exports pass this one object to class lookup, unload check, registration and removal.
// CLSID_Proxy64PSFactory equals the first entry's IID, so keep that entry first.
const com::ProxyFile proxy_file{proxied};

}  // namespace

std::span<const com::ClassEntry> VXLX_proxy64_object_map() { return scripts().map(); }

const char16_t* VXLX_proxy64_appid_script() { return appid_script; }

// DllMain passes the returned object's address to server.init, so this must refer to static
// storage.
const com::TypeLibrary& VXLX_proxy64_type_library() { return type_library; }

const com::ProxyFile& VXLX_proxy64_proxy_file() { return proxy_file; }
