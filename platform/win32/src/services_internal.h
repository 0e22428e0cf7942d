#pragma once
// What the manager half and the service half of the service API share.

#include "win32/services_test_hooks.h"

namespace win32 {

// The installed test hooks, or null.
ServiceHooks*& service_hooks();

// Controls a caller may send: stop, pause, continue, interrogate, 128-255.
bool is_valid_user_control(DWORD control);

}  // namespace win32
