// The I/O manager's access rules for the requests of user-mode callers.

#include "nt/control_access.h"

#include <algorithm>
#include <array>

#include "nt/file_information.h"
#include "nt/io_control.h"
#include "nt/irp.h"
#include "nt/ntddscsi.h"
#include "vxlx/alg.h"
#include "win32/disk_io.h"
#include "win32/files.h"

namespace nt {
namespace {

// Requests only kernel callers make: the dump stack's pointers (the disk's
// device object and port routines), an algorithm driver's routine table.
constexpr std::array<ULONG, 3> kernel_only{
    IOCTL_SCSI_GET_DUMP_POINTERS,
    IOCTL_SCSI_FREE_DUMP_POINTERS,
    IOCTL_VXALG_GET_INTERFACE,
};

// For these codes check_control_access asks for data access beyond what the code's own bits
// demand.
constexpr std::array<ULONG, 3> volume_taking{FSCTL_LOCK_VOLUME, FSCTL_UNLOCK_VOLUME,
                                             FSCTL_DISMOUNT_VOLUME};

bool listed(const auto& codes, ULONG code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A request's needs: any one of `any_of` (none: nothing asked).
struct Need {
    UCHAR major;
    int information_class;  // -1: every class
    ACCESS_MASK any_of;
};

constexpr ACCESS_MASK FILE_LIST_DIRECTORY = FILE_READ_DATA;
constexpr int FileAllInformation = 18, FileNetworkOpenInformation = 34,
              FileAttributeTagInformation = 35;

// check_request_access takes the first row that matches, so row order would matter if two rows
// overlapped. A request with no row, such as a query for a class not listed, needs no right.
constexpr Need needs[] = {
    {IRP_MJ_READ, -1, FILE_READ_DATA},
    {IRP_MJ_WRITE, -1, FILE_WRITE_DATA | FILE_APPEND_DATA},
    {IRP_MJ_FLUSH_BUFFERS, -1, FILE_WRITE_DATA | FILE_APPEND_DATA},
    {IRP_MJ_DIRECTORY_CONTROL, -1, FILE_LIST_DIRECTORY},
    {IRP_MJ_QUERY_INFORMATION, FileBasicInformation, FILE_READ_ATTRIBUTES},
    {IRP_MJ_QUERY_INFORMATION, FileAllInformation, FILE_READ_ATTRIBUTES},
    {IRP_MJ_QUERY_INFORMATION, FileNetworkOpenInformation, FILE_READ_ATTRIBUTES},
    {IRP_MJ_QUERY_INFORMATION, FileAttributeTagInformation, FILE_READ_ATTRIBUTES},
    {IRP_MJ_SET_INFORMATION, FileBasicInformation, FILE_WRITE_ATTRIBUTES},
    {IRP_MJ_SET_INFORMATION, FileRenameInformation, DELETE},
    {IRP_MJ_SET_INFORMATION, FileDispositionInformation, DELETE},
    {IRP_MJ_SET_INFORMATION, FileAllocationInformation, FILE_WRITE_DATA},
    {IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, FILE_WRITE_DATA},
};

}  // namespace

// Kernel callers pass at once. For user mode the kernel-only codes are refused whatever was
// granted, then the access bits in the code are checked, and last the extra rule for taking a
// volume.
NTSTATUS check_control_access(ULONG code, ACCESS_MASK granted, KPROCESSOR_MODE mode,
                              bool file_system_open) {
    if (mode == KernelMode) return STATUS_SUCCESS;
    if (listed(kernel_only, code)) return STATUS_ACCESS_DENIED;
    // Bits 14 and 15 of a control code hold its required access. A code with 0xC000 set gives 3,
    // so both tests below apply; 0 means any access and passes both.
    const ULONG required = (code >> 14) & 3;
    if ((required & FILE_READ_ACCESS) && !(granted & FILE_READ_DATA)) return STATUS_ACCESS_DENIED;
    if ((required & FILE_WRITE_ACCESS) && !(granted & FILE_WRITE_DATA)) return STATUS_ACCESS_DENIED;
    // Either data right is enough here, and an open that went through the file system is exempt
    // from this rule.
    if (listed(volume_taking, code) && !file_system_open &&
        !(granted & (FILE_READ_DATA | FILE_WRITE_DATA)))
        return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

NTSTATUS check_request_access(UCHAR major, ULONG information_class, ACCESS_MASK granted,
                              KPROCESSOR_MODE mode) {
    if (mode == KernelMode) return STATUS_SUCCESS;
    for (const Need& need : needs) {
        if (need.major != major) continue;
        // The sign test comes first because -1 turned into ULONG is 0xFFFFFFFF and would match
        // only that class instead of every one.
        if (need.information_class >= 0 && ULONG(need.information_class) != information_class) continue;
        // One bit of the mask suffices: a handle with only FILE_APPEND_DATA may write, although it
        // lacks FILE_WRITE_DATA.
        return granted & need.any_of ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

}  // namespace nt
