// VXDRV_GET_DUMP_CALLBACKS (0x1D): the dispatcher has already refused every
// requestor but the kernel; the block sits at offset 76 of the request.

#include "commands.h"
#include "hiber.h"
#include "vaultrix/driver_layouts.h"

ULONG vxdrv_cmd_get_dump_callbacks(UCHAR* buffer, ULONG, ULONG) {
    return vxdrv_dump_crypt_callbacks(buffer + VXDRV_layout::dump_callbacks::block);
}
