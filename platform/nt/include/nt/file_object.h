#pragma once
// Opens and file objects. An open resolves its path through the namespace
// to a device and the rest of the path, which becomes FILE_OBJECT::FileName
// (in pool: a driver may free it and put its own there). A device with a
// volume parameter block (disk-type devices) is mounted at its first open
// that is not a direct device open (see file_system.h) and the create goes to
// the mounted file system; any other create goes to the top of the device's
// stack. A create answered STATUS_REPARSE with IO_REPARSE is opened again
// from the name the driver left in the file object, at most 32 times
// (then STATUS_OBJECT_PATH_NOT_FOUND). Closing the last handle sends
// IRP_MJ_CLEANUP, dropping the last reference IRP_MJ_CLOSE, both to the
// device the create went to.

#include <string>

#include "nt/device.h"
#include "nt/dispatcher.h"
#include "nt/object_namespace.h"
#include "nt/types.h"

struct VPB {
    CSHORT Type;
    CSHORT Size;
    USHORT Flags;
    USHORT VolumeLabelLength;
    DEVICE_OBJECT* DeviceObject;  // the mounted file system's volume device
    DEVICE_OBJECT* RealDevice;
    ULONG SerialNumber;
    ULONG ReferenceCount;
    WCHAR VolumeLabel[32];
};

inline constexpr USHORT VPB_MOUNTED = 0x0001;
inline constexpr USHORT VPB_LOCKED = 0x0002;

struct FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    DEVICE_OBJECT* DeviceObject;  // the device the name led to
    PVPB Vpb;                     // set when the open went through a file system
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PVOID CompletionContext;
};

// FILE_OBJECT::Flags
inline constexpr ULONG FO_SYNCHRONOUS_IO = 0x00000002;
inline constexpr ULONG FO_DIRECT_DEVICE_OPEN = 0x00000800;
inline constexpr ULONG FO_CLEANUP_COMPLETE = 0x00004000;
inline constexpr ULONG FO_HANDLE_CREATED = 0x00040000;
inline constexpr ULONG FO_VOLUME_OPEN = 0x00400000;

extern POBJECT_TYPE* IoFileObjectType;

// Create dispositions (IO_STACK_LOCATION Create.Options bits 24-31).
inline constexpr ULONG FILE_SUPERSEDE = 0;
inline constexpr ULONG FILE_OPEN = 1;
inline constexpr ULONG FILE_CREATE = 2;
inline constexpr ULONG FILE_OPEN_IF = 3;
inline constexpr ULONG FILE_OVERWRITE = 4;
inline constexpr ULONG FILE_OVERWRITE_IF = 5;

// Create options (bits 0-23).
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
inline constexpr ULONG FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

// IO_STATUS_BLOCK::Information of a create.
inline constexpr ULONG_PTR FILE_SUPERSEDED = 0;
inline constexpr ULONG_PTR FILE_OPENED = 1;
inline constexpr ULONG_PTR FILE_CREATED = 2;
inline constexpr ULONG_PTR FILE_OVERWRITTEN = 3;
// ...and of a STATUS_REPARSE: the file object's name is the new path.
inline constexpr ULONG_PTR IO_REPARSE = 0;

inline constexpr ACCESS_MASK FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;

enum CREATE_FILE_TYPE { CreateFileTypeNone = 0, CreateFileTypeNamedPipe, CreateFileTypeMailslot };
inline constexpr ULONG IO_FORCE_ACCESS_CHECK = 0x0001;
inline constexpr ULONG IO_NO_PARAMETER_CHECKING = 0x0100;

// A kernel-mode open: the create's RequestorMode is KernelMode.
// STATUS_OBJECT_TYPE_MISMATCH when the name leads to no device; the
// namespace's errors for bad or missing names; else the create's status.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength);
// The same; the create's RequestorMode is the caller's previous mode unless
// Options holds IO_NO_PARAMETER_CHECKING.
NTSTATUS IoCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                      CREATE_FILE_TYPE CreateFileType, PVOID InternalParameters, ULONG Options);

// The device requests on the file object go to: the file system volume the
// open went through, else the top of the device's stack. Not referenced.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject);
// Opens the device by name (a direct device open for FILE_READ_ATTRIBUTES),
// returns the referenced file object and its related device; the handle is
// closed again.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject);

struct SHARE_ACCESS {
    ULONG OpenCount;
    ULONG Readers;
    ULONG Writers;
    ULONG Deleters;
    ULONG SharedRead;
    ULONG SharedWrite;
    ULONG SharedDelete;
};
using PSHARE_ACCESS = SHARE_ACCESS*;

// STATUS_SHARING_VIOLATION when the open's access or sharing conflicts with
// the opens counted in ShareAccess; with Update the open is counted too. The
// file object's access and sharing flags are set either way.
NTSTATUS IoCheckShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess,
                            PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess, BOOLEAN Update);
void IoSetShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess,
                      PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess);
void IoRemoveShareAccess(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess);

namespace nt {

// An open on behalf of a caller: what the kernel host's transport uses, with
// the RequestorMode it gives (UserMode for other processes). A UserMode open
// is checked against the DACL of the device it reaches (device_security.h):
// STATUS_ACCESS_DENIED; its handle keeps the access it was granted.
struct OpenRequest {
    std::u16string path;
    ACCESS_MASK access = 0;
    ULONG share = 0;
    ULONG disposition = FILE_OPEN;
    ULONG options = 0;
    ULONG attributes = 0;
    KPROCESSOR_MODE mode = KernelMode;
};
NTSTATUS open_file(const OpenRequest& request, HANDLE& handle, IO_STATUS_BLOCK& status);

}  // namespace nt
