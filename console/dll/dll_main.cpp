// The plug-in library's exports: DllMain, the class objects, unloading and
// registration.
// The application object is made and started on the first export call, never
// while the library is being loaded, and ended when the library unloads.

#include <mutex>

#include "console_app.h"
#include "object_map.h"
#include "plugin_registration.h"
#include "win32/module.h"

namespace {

std::once_flag start_once;
bool started = false;

CVxLxKrdApp& the_app() {
    static CVxLxKrdApp app;
    return app;
}

// Runs InitInstance once, whichever host thread calls first.
bool start_app() {
    std::call_once(start_once, [] { started = the_app().InitInstance() != FALSE; });
    return started;
}

}  // namespace

extern "C" {

// The detach comes from the loader's last FreeLibrary; ExitInstance joins the
// monitor's thread, which takes no loader lock.
BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && started) {
        the_app().ExitInstance();
        started = false;
    }
    return TRUE;
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!start_app()) {
        if (object) *object = nullptr;
        return E_FAIL;
    }
    return VXLX_console_module().get_class_object(clsid, iid, object);
}

// Asks nothing of the application: a library never used can go at once.
HRESULT DllCanUnloadNow() { return VXLX_console_module().can_unload_now(); }

// Registration runs in a started application, as every other export: the
// server module holds the map and the module, the client host the trace.
HRESULT DllRegisterServer() {
    if (!start_app()) return E_FAIL;
    return VXLX_register_plugin(VXLX_console_module());
}

HRESULT DllUnregisterServer() {
    if (!start_app()) return E_FAIL;
    return VXLX_unregister_plugin(VXLX_console_module());
}

}  // extern "C"
