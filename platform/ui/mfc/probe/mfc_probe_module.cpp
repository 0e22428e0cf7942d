// A module with its own copy of vx_mfc: it reports and sets its own module
// state, so a test can show that modules never share one.

#include "mfc/module_state.h"
#include "mfc/wnd.h"

namespace {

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

// Subclasses the window with an object of the module (which joins the
// calling thread's message filter).
__attribute__((visibility("default"))) BOOL vxmfc_probe_subclass(HWND window) {
    auto* object = new ProbeWindow;
    if (object->SubclassWindow(window)) return TRUE;
    delete object;
    return FALSE;
}

}
