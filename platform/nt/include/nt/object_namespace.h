#pragma once
// The object namespace of a boot: directories, named devices, symbolic links
// and the physical-memory section under one root. Names are matched without
// case; a path is absolute ("\Device\X") or relative to a directory handle.
// `\??` is the DOS-devices directory, `\DosDevices` a link to it and, from
// OS version 5.1 on, so is `\GLOBAL??` (below 5.1 it does not exist).
// Links in the middle of a path are always followed, a link as the last
// component only when the call opens a device or file; a chain of more than
// 32 links is STATUS_OBJECT_PATH_NOT_FOUND. Names longer than 32767
// characters, with an odd byte length or with an empty component are
// STATUS_OBJECT_NAME_INVALID.

#include <string>
#include <string_view>

#include "nt/object.h"
#include "nt/types.h"
#include "win32/files.h"
#include "win32/security.h"

struct DEVICE_OBJECT;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};

inline constexpr ULONG OBJ_INHERIT = 0x00000002;
inline constexpr ULONG OBJ_PERMANENT = 0x00000010;
inline constexpr ULONG OBJ_EXCLUSIVE = 0x00000020;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG OBJ_OPENIF = 0x00000080;
inline constexpr ULONG OBJ_OPENLINK = 0x00000100;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

inline constexpr ACCESS_MASK DIRECTORY_QUERY = 0x0001;
inline constexpr ACCESS_MASK DIRECTORY_TRAVERSE = 0x0002;
inline constexpr ACCESS_MASK DIRECTORY_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x000F;
inline constexpr ACCESS_MASK SYMBOLIC_LINK_QUERY = 0x0001;
inline constexpr ACCESS_MASK SYMBOLIC_LINK_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x0001;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING n, ULONG a,
                                       HANDLE r, PVOID s) {
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = r;
    p->ObjectName = n;
    p->Attributes = a;
    p->SecurityDescriptor = s;
    p->SecurityQualityOfService = nullptr;
}

extern POBJECT_TYPE* ObpDirectoryObjectType;
extern POBJECT_TYPE* ObpSymbolicLinkObjectType;

// A directory object. With OBJ_PERMANENT it stays named after its handles
// are closed; OBJ_OPENIF opens an existing one (STATUS_OBJECT_NAME_EXISTS).
// STATUS_OBJECT_NAME_COLLISION for a name in use, STATUS_OBJECT_PATH_NOT_FOUND
// when the parent directory is missing.
NTSTATUS ZwCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes);
// A permanent object becomes temporary: its name goes with its last reference.
NTSTATUS ZwMakeTemporaryObject(HANDLE Handle);

// A permanent link named SymbolicLinkName to the text of DeviceName (which
// need not exist yet). STATUS_OBJECT_NAME_COLLISION when the name is in use;
// STATUS_INSUFFICIENT_RESOURCES when injected (Kernel::faults().create_link).
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
// STATUS_OBJECT_NAME_NOT_FOUND when there is no link of that name.
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Opens the link itself; STATUS_OBJECT_TYPE_MISMATCH when the name is no link.
NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes);
// The target text into LinkTarget (terminated when there is room); too small:
// STATUS_BUFFER_TOO_SMALL with the bytes needed in *ReturnedLength.
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget,
                                   PULONG ReturnedLength);

// "X:" of the drive-letter link in `\??` that leads to the device, in a pool
// buffer the caller frees with ExFreePool; STATUS_OBJECT_NAME_NOT_FOUND when
// no letter leads to it.
NTSTATUS RtlVolumeDeviceToDosName(PVOID VolumeDeviceObject, PUNICODE_STRING DosName);

namespace nt {

// What a path leads to: a device with the rest of the path (empty, or
// starting with a backslash), a directory, a link or another named object.
struct NameTarget {
    enum class Kind { none, directory, device, link, other } kind = Kind::none;
    PVOID object = nullptr;  // not referenced
    std::u16string remainder;
};

enum class LastLink { follow, open };

// Resolves an absolute path in the live kernel's namespace.
NTSTATUS resolve_name(std::u16string_view path, LastLink last, NameTarget& target);

// The full path an OBJECT_ATTRIBUTES names (its root directory handle
// prepended), checked for length and empty components.
NTSTATUS attributes_path(POBJECT_ATTRIBUTES attributes, std::u16string& path);

}  // namespace nt
