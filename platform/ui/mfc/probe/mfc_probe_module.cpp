// A module with its own copy of vx_mfc: it reports and sets its own module
// state, so a test can show that modules never share one.

#include "mfc/module_state.h"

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

}
