// The control device's front door: which requests it accepts, and the
// dispatcher that finds a command's row in the protocol's table, applies
// the row's lengths, privilege and requestor rules, and runs its handler.

#include "commands.h"

#include <array>

#include "command_fields.h"
#include "utils.h"
#include "vaultrix/driver_protocol.h"
#include "vaultrix/driver_records.h"

namespace {

// A device-control IRP enters at vxdrv_control_request, which checks only the request's shape and
// then passes the system buffer to vxdrv_dispatch_command or vxdrv_partition_request. The
// dispatcher takes its limits from VXDRV_command_table and its handler from command_rows, using
// one index for both, so the two tables must keep the same order. The ULONG that comes back is
// stored in the request buffer, while the IRP itself completes with STATUS_SUCCESS once accepted.
// Checks run in a fixed order: header lengths, command number, the command's minimum, requestor
// mode, privilege, handler.
struct command_row {
    ULONG command;
    vxdrv_command_handler handler;
};

// Parallel to VXDRV_command_table, so lengths, privilege and names stay in
// the one table the library reads too; the last row ends the table.
constexpr std::array<command_row, VXDRV_command_table.size() + 1> command_rows{{
    {VXDRV_GET_VERSION, vxdrv_cmd_get_version},
    {VXDRV_GET_DISKS, vxdrv_cmd_get_disks},
    {VXDRV_CREATE_DISK_INFO, vxdrv_cmd_create_disk_info},
    {VXDRV_GET_DISK_INFO, vxdrv_cmd_get_disk_info},
    {VXDRV_SET_DISK_INFO, vxdrv_cmd_set_disk_info},
    {VXDRV_GET_INFO_SECTORS, vxdrv_cmd_get_info_sectors},
    {VXDRV_GET_DISK_STATE, vxdrv_cmd_get_disk_state},
    {VXDRV_SET_DISK_STATE, vxdrv_cmd_set_disk_state},
    {VXDRV_GET_PARTITIONS, vxdrv_cmd_get_partitions},
    {VXDRV_GET_ALGORITHMS, vxdrv_cmd_get_algorithms},
    {VXDRV_SET_KEY, vxdrv_cmd_set_key},
    {VXDRV_GET_KEY, vxdrv_cmd_get_key},
    {VXDRV_SECTOR_IO, vxdrv_cmd_sector_io},
    {VXDRV_CRYPT_SECTORS, vxdrv_cmd_crypt_sectors},
    {VXDRV_SET_RESERVED_REGIONS, vxdrv_cmd_set_reserved_regions},
    {VXDRV_SECTOR_LOCATOR, vxdrv_cmd_sector_locator},
    {VXDRV_GET_LOCATED_SECTORS, vxdrv_cmd_get_located_sectors},
    {VXDRV_BOOT_FLAGS, vxdrv_cmd_boot_flags},
    {VXDRV_GET_VXFS_VOLUME, vxdrv_cmd_get_vxfs_volume},
    {VXDRV_MOUNT_VXFS, vxdrv_cmd_mount_vxfs},
    {VXDRV_DISMOUNT_VXFS, vxdrv_cmd_dismount_vxfs},
    {VXDRV_VXFS_SECTOR_IO, vxdrv_cmd_vxfs_sector_io},
    {VXDRV_GET_POWER_FAIL, vxdrv_cmd_get_power_fail},
    {VXDRV_CLEAR_POWER_FAIL, vxdrv_cmd_clear_power_fail},
    {VXDRV_SET_CRYPT_SLOT, vxdrv_cmd_set_crypt_slot},
    {VXDRV_GET_CRYPT_SLOT, vxdrv_cmd_get_crypt_slot},
    {VXDRV_SET_BOOT_HANDOVER, vxdrv_cmd_set_boot_handover},
    {VXDRV_GET_BOOT_HANDOVER, vxdrv_cmd_get_boot_handover},
    {VXDRV_GET_DUMP_CALLBACKS, vxdrv_cmd_get_dump_callbacks},
    {VXDRV_CLEAR_DISK_INFO, vxdrv_cmd_clear_disk_info},
    {0, nullptr},
}};

// Evaluated at compile time: a row added, dropped or moved in just one table stops the build
// instead of pairing a handler with another command's limits.
constexpr bool rows_follow_the_protocol_table() {
    for (std::size_t i = 0; i < VXDRV_command_table.size(); ++i)
        if (command_rows[i].command != VXDRV_command_table[i].command) return false;
    // run_command's loop has no bound of its own and stops at the first null handler, so the last
    // row must hold one.
    return command_rows.back().handler == nullptr;
}
static_assert(rows_follow_the_protocol_table());

// A request from user mode, or issued in a user thread's context, is not a
// kernel-mode one whatever its IRP says.
bool from_kernel_mode(KPROCESSOR_MODE requestor) {
    return requestor == KernelMode && ExGetPreviousMode() == KernelMode;
}

// The kernel-only rule comes first, so a privileged user still fails it. With no privilege
// required, a handler may still check the caller itself, as the boot flags one does for writes.
ULONG admit(const VXDRV_command_info& info, KPROCESSOR_MODE requestor) {
    if (info.requestor == VXDRV_requestor::kernel_mode && !from_kernel_mode(requestor))
        return VXDRV_STATUS_NOT_PRIVILEGED;
    if (info.privilege == VXDRV_privilege::required) return vxdrv_check_caller();
    return VXDRV_STATUS_SUCCESS;
}

// `*name` is set only once a row matches, so the caller's default stays for short headers and
// unknown numbers.
ULONG run_command(UCHAR* buffer, ULONG input_length, ULONG output_length,
                  KPROCESSOR_MODE requestor, const char** name) {
    if (input_length < VXDRV_layout::header::size || output_length < VXDRV_layout::header::size)
        return VXDRV_STATUS_BAD_LENGTH;
    const ULONG command = vxdrv_fields::u32(buffer, VXDRV_layout::header::command);
    for (std::size_t i = 0; command_rows[i].handler; ++i) {
        const VXDRV_command_info& info = VXDRV_command_table[i];
        if (info.command != command) continue;
        *name = info.name;
        // Both lengths are checked before privilege, so an unprivileged caller with a short buffer
        // gets the length status. Handlers rely on this check for their fixed fields.
        if (input_length < info.min_length || output_length < info.min_length)
            return VXDRV_STATUS_BAD_LENGTH;
        const ULONG admitted = admit(info, requestor);
        if (admitted != VXDRV_STATUS_SUCCESS) return admitted;
        return command_rows[i].handler(buffer, input_length, output_length);
    }
    return VXDRV_STATUS_UNKNOWN_COMMAND;
}

// The null and length tests must come before the header size is read; && stops at the first that
// fails.
bool command_accepted(const UCHAR* buffer, ULONG input_length, ULONG output_length) {
    return buffer && input_length >= VXDRV_layout::header::size &&
           output_length >= VXDRV_layout::header::size &&
           vxdrv_fields::u32(buffer, VXDRV_layout::header::header_size) ==
               VXDRV_layout::header::size;
}

bool partition_request_accepted(const UCHAR* buffer, ULONG input_length, ULONG output_length) {
    return buffer && input_length >= VXDRV_PARTITION_REQUEST_MIN &&
           output_length >= VXDRV_PARTITION_REQUEST_MIN;
}

}  // namespace

ULONG vxdrv_dispatch_command(PVOID buffer, ULONG input_length, ULONG output_length,
                             KPROCESSOR_MODE requestor) {
    // Used in the trace when run_command returns before it finds a row.
    const char* name = "unknown command";
    const ULONG status = run_command(static_cast<UCHAR*>(buffer), input_length, output_length,
                                     requestor, &name);
    if (status != VXDRV_STATUS_SUCCESS) DbgPrint("Error [%08x]: %s\n", status, name);
    return status;
}

NTSTATUS vxdrv_control_request(PIRP irp) {
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);

    if (code == IOCTL_VXDRV_COMMAND && command_accepted(buffer, input_length, output_length)) {
        const ULONG status =
            vxdrv_dispatch_command(buffer, input_length, output_length, irp->RequestorMode);
        // Written after the handler returns, so it replaces whatever the handler left in the
        // status field.
        vxdrv_fields::put_u32(buffer, VXDRV_layout::header::status, status);
        // The whole output length is reported even when the command failed, because the caller
        // needs the buffer back to read the status.
        return vxdrv_complete_irp(irp, STATUS_SUCCESS, output_length);
    }
    if (code == IOCTL_VXDRV_PARTITION_REGIONS &&
        partition_request_accepted(buffer, input_length, output_length)) {
        // This form has its own layout and no command header, so it bypasses the table; its
        // privilege check is in vxdrv_partition_request.
        const ULONG status = vxdrv_partition_request(buffer, input_length, output_length);
        vxdrv_fields::put_u32(buffer, VXDRV_partition_request_at::status, status);
        return vxdrv_complete_irp(irp, STATUS_SUCCESS, output_length);
    }
    return vxdrv_complete_irp(irp, STATUS_INVALID_PARAMETER, 0);
}
