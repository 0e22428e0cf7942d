// The library's exports: the marshalling code first where it answers, then
// the proxy classes' module; registration in the class registry, of the
// marshalled interfaces and under the host framework's keys.

#include <array>

#include "com/guid_text.h"
#include "host_keys.h"
#include "proxy_classes.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace {

com::ServerModule server;
// The marshalling code's module handle, kept at process attach.
HMODULE marshalling_module = nullptr;

// The host framework finds the classes under its keys in this order.
constexpr std::array<CLSID, 4> host_key_order = {
    CLSID_VxLxActivatorProxy64, CLSID_VxLxTokenConfigManagerProxy64,
    CLSID_VxLxAuthenticatorProxy64, CLSID_VxLxPolicyManagerProxy64};

// The 64-bit host reads its keys in the native view; the 32-bit plug-in's
// keys in the other view stay as they are.
constexpr REGSAM host_view = KEY_WOW64_64KEY;

}  // namespace

extern "C" {

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        marshalling_module = instance;
        server.init(VXLX_proxy64_object_map(), instance, &VXLX_proxy64_type_library());
        server.add_replacement(u"APPID", com::guid_text(APPID_Proxy64));
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        server.term();
    }
    return TRUE;
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (NdrDllGetClassObject(clsid, iid, object, VXLX_proxy64_proxy_file(),
                             &CLSID_Proxy64PSFactory) == S_OK)
        return S_OK;
    return server.get_class_object(clsid, iid, object);
}

HRESULT DllCanUnloadNow() {
    if (const HRESULT hr = NdrDllCanUnloadNow(VXLX_proxy64_proxy_file()); hr != S_OK) return hr;
    return server.can_unload_now();
}

HRESULT DllRegisterServer() {
    HRESULT hr = server.update_registry_from_script(VXLX_proxy64_appid_script(), true);
    if (SUCCEEDED(hr)) hr = server.register_server();
    if (FAILED(hr)) return hr;
    const HRESULT marshalling = NdrDllRegisterProxy(marshalling_module, VXLX_proxy64_proxy_file(),
                                                    &CLSID_Proxy64PSFactory);
    if (const HRESULT keys = VXLX_write_host_keys(host_view, marshalling_module, host_key_order);
        keys != S_OK)
        return keys;
    if (FAILED(marshalling)) return marshalling;
    return server.register_server();
}

HRESULT DllUnregisterServer() {
    HRESULT hr = server.unregister_server();
    if (SUCCEEDED(hr)) hr = server.update_registry_from_script(VXLX_proxy64_appid_script(), false);
    if (FAILED(hr)) return hr;
    hr = NdrDllRegisterProxy(marshalling_module, VXLX_proxy64_proxy_file(), &CLSID_Proxy64PSFactory);
    if (FAILED(hr)) return hr;
    const HRESULT marshalling = NdrDllUnregisterProxy(
        marshalling_module, VXLX_proxy64_proxy_file(), &CLSID_Proxy64PSFactory);
    VXLX_delete_host_keys(host_view);
    return marshalling;
}

}  // extern "C"
