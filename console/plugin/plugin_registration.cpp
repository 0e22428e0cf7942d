// The plug-in's registration entry points over the plug-in key registrar and
// the server module.

#include "plugin_registration.h"

#include <array>
#include <new>
#include <string>

#include "obgw/obgw_host.h"
#include "plugin_classes.h"
#include "plugin_registrar.h"
#include "util/trace_scope.h"
#include "win32/errors.h"
#include "win32/module.h"

namespace {

struct HostKey {
    const WCHAR* category;
    // Points at the CLSID constant, so the table holds no copy; the loops dereference it without a
    // null check.
    const CLSID* clsid;
};

// One class serves both consoles, so its CLSID appears under two categories, each with a key of
// its own.
constexpr std::array<HostKey, 3> registration_order{{
    {OBGW_CATEGORY_ADMIN_CONSOLE, &CLSID_VxLxKrdIOBGWInterface},
    {OBGW_CATEGORY_USER_CONSOLE, &CLSID_VxLxKrdIOBGWInterface},
    {OBGW_CATEGORY_AUTH_DOMAINS, &CLSID_VxLxKrdIOBGWWizInterface},
}};

// The wizard key leads, so when it is missing the removal stops with both console keys untouched.
constexpr std::array<HostKey, 3> removal_order{{
    {OBGW_CATEGORY_AUTH_DOMAINS, &CLSID_VxLxKrdIOBGWWizInterface},
    {OBGW_CATEGORY_ADMIN_CONSOLE, &CLSID_VxLxKrdIOBGWInterface},
    {OBGW_CATEGORY_USER_CONSOLE, &CLSID_VxLxKrdIOBGWInterface},
}};

// One character more than a path may have, so that a longer one shows as
// cut: the host must never be handed a path to another file.
HRESULT module_path(HMODULE module, std::u16string& path) {
    WCHAR buffer[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH + 1);
    if (length == 0) return HRESULT_FROM_WIN32(GetLastError());
    // A path that does not fit returns the full buffer size: 260 characters give 260 and pass, 261
    // or more give 261 and are refused.
    if (length > MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    path.assign(buffer, length);
    return S_OK;
}

// An unopened registrar answers its opening's error from the first register_class, so result()
// needs no check here. Keys written before a later failure stay.
HRESULT register_host_keys(const std::u16string& path) {
    VXLX_plugin_registrar registrar;
    for (const HostKey& key : registration_order) {
        const HRESULT result = registrar.register_class(key.category, *key.clsid, path);
        if (FAILED(result)) return result;
    }
    return S_OK;
}

HRESULT unregister_host_keys() {
    VXLX_plugin_unregistrar unregistrar;
    for (const HostKey& key : removal_order) {
        // A key kept because it has subkeys counts as S_OK, so the loop goes on to the next
        // category.
        const HRESULT result = unregistrar.unregister_class(key.category, *key.clsid);
        if (FAILED(result)) return result;
    }
    return S_OK;
}

}  // namespace

HRESULT VXLX_register_plugin(com::ServerModule& server) {
    VXLX_trace_scope scope("DllRegisterServer");
    try {
        std::u16string path;
        if (const HRESULT result = module_path(server.instance(), path); FAILED(result))
            return result;
        if (const HRESULT result = register_host_keys(path); FAILED(result)) return result;
        const HRESULT registered = server.register_server(true);
        // The cast through DWORD stops sign extension where long has 64 bits: 0x80070005 prints as
        // 80070005, not FFFFFFFF80070005.
        scope.print("_Module.RegisterServer: %08lX",
                    static_cast<unsigned long>(static_cast<DWORD>(registered)));
        // Reached even when the server module failed, because `registered` is held until the end.
        register_tray_plugin(path);
        return registered;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT VXLX_unregister_plugin(com::ServerModule& server) {
    VXLX_trace_scope scope("DllUnregisterServer");
    // Returning here leaves the server module's registration and the tray key in place.
    if (const HRESULT result = unregister_host_keys(); FAILED(result)) return result;
    const HRESULT unregistered = server.unregister_server(true);
    unregister_tray_plugin();
    return unregistered;
}
