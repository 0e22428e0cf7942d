// The I/O manager's access rules for control requests of user-mode callers.

#include "nt/control_access.h"

#include <algorithm>
#include <array>

#include "nt/io_control.h"
#include "win32/files.h"

namespace nt {
namespace {

// Requests only kernel callers make: the dump stack's pointers (the disk's
// device object and port routines), an algorithm driver's routine table.
constexpr std::array<ULONG, 3> kernel_only{
    0x00041020,  // IOCTL_SCSI_GET_DUMP_POINTERS
    0x00041024,  // IOCTL_SCSI_FREE_DUMP_POINTERS
    0x00222EE4,  // IOCTL_VXALG_GET_INTERFACE
};

// FSCTL_LOCK_VOLUME, FSCTL_UNLOCK_VOLUME, FSCTL_DISMOUNT_VOLUME.
constexpr std::array<ULONG, 3> volume_taking{0x00090018, 0x0009001C, 0x00090020};

bool listed(const auto& codes, ULONG code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

NTSTATUS check_control_access(ULONG code, ACCESS_MASK granted, KPROCESSOR_MODE mode) {
    if (mode == KernelMode) return STATUS_SUCCESS;
    if (listed(kernel_only, code)) return STATUS_ACCESS_DENIED;
    const ULONG required = (code >> 14) & 3;
    if ((required & FILE_READ_ACCESS) && !(granted & FILE_READ_DATA)) return STATUS_ACCESS_DENIED;
    if ((required & FILE_WRITE_ACCESS) && !(granted & FILE_WRITE_DATA)) return STATUS_ACCESS_DENIED;
    if (listed(volume_taking, code) && !(granted & (FILE_READ_DATA | FILE_WRITE_DATA)))
        return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

}  // namespace nt
