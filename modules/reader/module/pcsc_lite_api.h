#pragma once
// The PC/SC table bound to the pcsc-lite client library.

#include "core/pcsc_api.h"

// One per process; lives until the module is unloaded.
VXLX_pcsc_api& VXLX_pcsc_lite_api();
