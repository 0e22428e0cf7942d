// The disk encryption driver, under its service key and above every disk.

#include "boot_drivers.h"

#include "patch_area.h"

std::vector<machine::BootDriver> vxmachine_boot_drivers() {
    return {{u"vaultrix", vxdrv_driver_image, true}};
}
