// Commands over the algorithm registry and the boot key. The key's bytes
// pass through the request buffer only; the handler's own copy is wiped
// before it returns.

#include "bootkey.h"
#include "command_fields.h"
#include "commands.h"
#include "vaultrix/driver_layouts.h"
#include "vxlx/secure.h"

namespace layout = VXDRV_layout;
using namespace vxdrv_fields;

ULONG vxdrv_cmd_get_algorithms(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::get_algorithms;
    ULONG ids[VXDRV_MAX_ALGORITHMS];
    ULONG count = vxdrv_alg_list_ids(ids);
    if (count > VXDRV_MAX_ALGORITHMS) count = VXDRV_MAX_ALGORITHMS;
    put_u32(buffer, at::count, count);
    for (ULONG i = 0; i < count; ++i) put_u32(buffer, at::ids + 4 * i, ids[i]);
    return VXDRV_STATUS_SUCCESS;
}

ULONG vxdrv_cmd_set_key(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::set_key;
    return vxdrv_set_boot_key(u32(buffer, at::algorithm), u32(buffer, at::length),
                              buffer + at::key);
}

ULONG vxdrv_cmd_get_key(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::get_key;
    vxdrv_boot_key_copy key;
    vxdrv_get_boot_key(&key);
    const ULONG length = key.length < VXDRV_MAX_KEY_LENGTH ? key.length : VXDRV_MAX_KEY_LENGTH;
    put_u32(buffer, at::algorithm, key.algorithm_id);
    put_u64(buffer, at::check, key.check);
    put_u32(buffer, at::length, length);
    RtlCopyMemory(buffer + at::key, key.key, length);
    vxlx::secure_zero(&key, sizeof key);
    return VXDRV_STATUS_SUCCESS;
}
