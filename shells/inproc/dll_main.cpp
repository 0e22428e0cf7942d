// The library's exports: DllMain, the class objects, unloading, and the
// registration under the host framework's keys and in the class registry.

#include <array>

#include "application_context.h"
#include "domain_handlers.h"
#include "host_keys.h"
#include "inproc_classes.h"
#include "module_resources.h"
#include "program/program_handlers.h"
#include "vxlx/tok_config.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace {

com::ServerModule server;

// The host framework finds the classes under its keys in this order.
constexpr std::array<CLSID, 4> host_key_order = {
    CLSID_VxLxPolicyManager, CLSID_VxLxActivator, CLSID_VxLxTokenConfigManager,
    CLSID_VxLxAuthentication};

// Our library is 64-bit, the one the host framework expects 32-bit: the
// host keys go to the 32-bit view whatever the caller's default is.
constexpr REGSAM host_view = KEY_WOW64_32KEY;

}  // namespace

// The client library's password-policy classes are exported for the token
// modules the host loads beside this library; naming them here links them in.
[[maybe_unused]] DWORD (VXUSER_tok_config::*const vxlx_exported_tok_config)(DWORD) =
    &VXUSER_tok_config::get_config_item;
[[maybe_unused]] void* (*const vxlx_exported_tok_config_data)(DWORD) =
    &VXUSER_tok_config_data::alloc_buffer;

extern "C" {

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        set_module_instance(instance);
        VXLX_set_domain_handlers(VXLX_program_handlers());
        server.init(VXLX_inproc_object_map(), instance, &VXLX_inproc_type_library());
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        release_application_context();
        VXLX_set_domain_handlers({});
        server.term();
    }
    return TRUE;
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return server.get_class_object(clsid, iid, object);
}

HRESULT DllCanUnloadNow() { return server.can_unload_now(); }

HRESULT DllRegisterServer() {
    if (const HRESULT hr = VXLX_write_host_keys(host_view, module_instance(), host_key_order);
        hr != S_OK)
        return hr;
    return server.register_server();
}

HRESULT DllUnregisterServer() {
    VXLX_delete_host_keys(host_view);
    return server.unregister_server();
}

}  // extern "C"
