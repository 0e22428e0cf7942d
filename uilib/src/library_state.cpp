// The library's process-wide values.

#include "library_state.h"

namespace vxui {

std::atomic<HANDLE> g_wlx_handle{nullptr};
std::atomic<const WLX_DISPATCH_VERSION_1_0*> g_wlx_dispatch{nullptr};
std::atomic<HINSTANCE> g_resource_instance{nullptr};
std::atomic<HMODULE> g_error_module{nullptr};
std::atomic<int> g_pending_wlx_event{0};

// A table without a handle counts as none here. The table is read once, so the pointer tested is
// the one returned.
const WLX_DISPATCH_VERSION_1_0* winlogon_dispatch() {
    const WLX_DISPATCH_VERSION_1_0* table = g_wlx_dispatch.load();
    return table && g_wlx_handle.load() ? table : nullptr;
}

}  // namespace vxui
