// Discovery of the kernel algorithm drivers: one device-control request to
// each name, the numbered names first so that an algorithm answering under
// a number and the bare name is found under its number.

#include "algorithms.h"

#include "utils.h"

namespace {

inline constexpr ULONG names_to_ask = 257;  // 00 to FF, then the bare name

void algorithm_device_name(ULONG i, WCHAR (&name)[32]) {
    if (i < 256)
        RtlStringCbPrintfW(name, sizeof name, u"\\Device\\VXALG%02X", i);
    else
        RtlStringCbPrintfW(name, sizeof name, u"\\Device\\VXALG");
}

// The table the device hands out, or false. A table without a get-info
// entry cannot be identified and is skipped like a failed request.
bool ask_for_table(PDEVICE_OBJECT device, VXALG_interface& table) {
    VXALG_interface_request request;
    RtlZeroMemory(&request, sizeof request);
    request.tag = VXALG_INTERFACE_REQUEST_TAG;
    request.version = VXALG_INTERFACE_REQUEST_VERSION;
    ULONG_PTR returned = 0;
    NTSTATUS status = vxdrv_device_io_control(device, IOCTL_VXALG_GET_INTERFACE, &request,
                                              sizeof request, &request, sizeof request, &returned);
    if (!NT_SUCCESS(status) || request.status != 0) return false;
    if (returned < offsetof(VXALG_interface_request, table) + sizeof table) return false;
    RtlCopyMemory(&table, request.table, sizeof table);
    return table.get_info != nullptr;
}

void register_algorithm(const VXALG_interface& table) {
    vxdrv_algorithm& entry = vxdrv_globals.algorithms[vxdrv_globals.algorithm_count];
    entry.table = table;
    VXALG_info info;
    RtlZeroMemory(&info, sizeof info);
    table.get_info(&info);
    entry.id = info.algorithm_id;
    ++vxdrv_globals.algorithm_count;
}

}  // namespace

bool vxdrv_load_algorithm_drivers() {
    for (ULONG i = 0; i < names_to_ask && vxdrv_globals.algorithm_count < VXDRV_MAX_ALGORITHMS;
         ++i) {
        WCHAR name[32];
        algorithm_device_name(i, name);
        PDEVICE_OBJECT device = vxdrv_get_device(name);
        if (!device) continue;
        VXALG_interface table;
        if (ask_for_table(device, table)) register_algorithm(table);
    }
    return vxdrv_globals.algorithm_count > 0;
}
