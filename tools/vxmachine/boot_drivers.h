#pragma once
// The drivers a simulated machine boots with: the programs that host one
// (vxmachine and its test build) link these in and name them here, as a
// PC's registry names the drivers it loads.

#include <vector>

#include "machine_host.h"

std::vector<machine::BootDriver> vxmachine_boot_drivers();
