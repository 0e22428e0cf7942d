#pragma once
// What the manager half and the service half of the service API share.

#include "win32/services_test_hooks.h"

namespace win32 {

// The installed test hooks, or null.
ServiceHooks*& service_hooks();

}  // namespace win32
