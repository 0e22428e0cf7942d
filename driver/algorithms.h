#pragma once
// The algorithm registry: the kernel algorithm drivers installed beside this
// driver are asked once at start for their tables of entry points, which
// are kept by index for the life of the driver.

#include "vaultrix.h"

// Asks `\Device\VXALG00` to `\Device\VXALGFF`, then `\Device\VXALG`, and
// registers every table that comes back valid, at most 256. True when at
// least one algorithm was registered. Passive level, at start only.
bool vxdrv_load_algorithm_drivers();
