#pragma once
// The library's process-wide values. Several host threads may set the
// dispatch while others show dialogs, so each value is atomic on its own; a
// caller sets the dispatch before it shows dialogs.

#include <atomic>

#include "ui/winlogon.h"

namespace vxui {

// Winlogon's handle, passed first to every dispatch call.
extern std::atomic<HANDLE> g_wlx_handle;
// Winlogon's dispatch table (null: none).
extern std::atomic<const WLX_DISPATCH_VERSION_1_0*> g_wlx_dispatch;
// The caller's resource instance (null: none given).
extern std::atomic<HINSTANCE> g_resource_instance;
// The module whose folder holds the error texts (null: the program's).
extern std::atomic<HMODULE> g_error_module;
// Winlogon's last result (101 to 104) of a dialog run, until read.
extern std::atomic<int> g_pending_wlx_event;

// The dispatch table when a Winlogon dispatch is set (a handle and a
// table), else null: dialogs and the time-out run through it then.
const WLX_DISPATCH_VERSION_1_0* winlogon_dispatch();

}  // namespace vxui
