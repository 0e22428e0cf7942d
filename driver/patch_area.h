#pragma once
// The hook patch area: 5125 bytes of the driver's initialised data where the
// pre-boot hook leaves its record as the loader reads the image. The layer
// resets it from the image's template at every load, so a process can boot
// many times and the stand-in can patch it before the entry runs.

#include <span>

#include "nt/image.h"
#include "vaultrix/handover_constants.h"

// The area itself: the hand-over code compacts the record into its start.
extern UCHAR vxdrv_patch_area[VXHO_PATCH_AREA_SIZE];

// The area as the image file holds it: leading bytes, fill, the nine marker
// blocks with payloads of words 0x1234, fill and a closing zero.
std::span<const std::byte, VXHO_PATCH_AREA_SIZE> vxdrv_patch_area_template();

// The driver as a loadable image: its entry and the patch area region.
nt::DriverImage vxdrv_driver_image();
