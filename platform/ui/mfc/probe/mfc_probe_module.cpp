// A module with its own copy of vx_mfc: it reports and sets its own module
// state, so a test can show that modules never share one.

#include "mfc/app.h"
#include "mfc/wnd.h"

namespace {

CWinApp probe_app;  // titled from the module's own strings

// Bound to its window until the window's end.
class ProbeWindow : public CWnd {
protected:
    void PostNcDestroy() override { delete this; }
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HINSTANCE vxmfc_probe_instance() {
    return AfxGetInstanceHandle();
}

__attribute__((visibility("default"))) HINSTANCE vxmfc_probe_resources() {
    return AfxGetResourceHandle();
}

__attribute__((visibility("default"))) void vxmfc_probe_set_resources(HINSTANCE resources) {
    AfxSetResourceHandle(resources);
}

// Starts the module's application; its title.
__attribute__((visibility("default"))) LPCWSTR vxmfc_probe_start() {
    return probe_app.InitInstance() ? probe_app.m_pszAppName : nullptr;
}

// Subclasses the window with an object of the module (which joins the
// calling thread's message filter).
__attribute__((visibility("default"))) BOOL vxmfc_probe_subclass(HWND window) {
    auto* object = new ProbeWindow;
    if (object->SubclassWindow(window)) return TRUE;
    delete object;
    return FALSE;
}

}
