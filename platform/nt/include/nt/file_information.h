#pragma once
// The records file systems answer queries with and take settings in:
// file information classes, volume information classes, directory entries,
// and the retrieval pointers of FSCTL_GET_RETRIEVAL_POINTERS. Layouts are the
// platform's (64-bit build: HANDLE fields are 8 bytes).

#include <cstddef>

#include "nt/device.h"
#include "nt/irp.h"
#include "nt/types.h"

inline constexpr UCHAR IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0A;
inline constexpr UCHAR IRP_MN_QUERY_DIRECTORY = 0x01;

// IO_STACK_LOCATION::Flags of a directory query.
inline constexpr UCHAR SL_RESTART_SCAN = 0x01;
inline constexpr UCHAR SL_RETURN_SINGLE_ENTRY = 0x02;

// Create option: the file goes when its last handle closes.
inline constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;

struct FILE_BASIC_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);

struct FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

struct FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
};
struct FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
};
struct FILE_ALLOCATION_INFORMATION {
    LARGE_INTEGER AllocationSize;
};
struct FILE_DISPOSITION_INFORMATION {
    BOOLEAN DeleteFile;
};
struct FILE_INTERNAL_INFORMATION {
    LARGE_INTEGER IndexNumber;
};

// FileName is the new name: a path from the volume's root ("\dir\name") or a
// name in the file's own folder.
struct FILE_RENAME_INFORMATION {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;  // bytes
    WCHAR FileName[1];
};

struct FILE_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;  // bytes
    ULONG EaSize;
    CCHAR ShortNameLength;  // bytes
    WCHAR ShortName[12];
    WCHAR FileName[1];
};
static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, FileName) == 94);

enum FS_INFORMATION_CLASS : int {
    FileFsVolumeInformation = 1,
    FileFsSizeInformation = 3,
    FileFsAttributeInformation = 5,
    FileFsFullSizeInformation = 7,
};

struct FILE_FS_VOLUME_INFORMATION {
    LARGE_INTEGER VolumeCreationTime;
    ULONG VolumeSerialNumber;
    ULONG VolumeLabelLength;  // bytes
    BOOLEAN SupportsObjects;
    WCHAR VolumeLabel[1];
};
static_assert(offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel) == 18);

struct FILE_FS_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    LARGE_INTEGER AvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
};
static_assert(sizeof(FILE_FS_SIZE_INFORMATION) == 24);

struct FILE_FS_FULL_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    LARGE_INTEGER CallerAvailableAllocationUnits;
    LARGE_INTEGER ActualAvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
};
static_assert(sizeof(FILE_FS_FULL_SIZE_INFORMATION) == 32);

struct FILE_FS_ATTRIBUTE_INFORMATION {
    ULONG FileSystemAttributes;
    LONG MaximumComponentNameLength;
    ULONG FileSystemNameLength;  // bytes
    WCHAR FileSystemName[1];
};
static_assert(offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName) == 12);

// Which clusters of the volume hold a file, from a starting cluster of the
// file on: (0x90073, METHOD_NEITHER).
inline constexpr ULONG FSCTL_GET_RETRIEVAL_POINTERS = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 28,
                                                               METHOD_NEITHER, FILE_ANY_ACCESS);
static_assert(FSCTL_GET_RETRIEVAL_POINTERS == 0x90073);

struct STARTING_VCN_INPUT_BUFFER {
    LARGE_INTEGER StartingVcn;
};

struct RETRIEVAL_POINTERS_BUFFER {
    ULONG ExtentCount;
    LARGE_INTEGER StartingVcn;
    struct {
        LARGE_INTEGER NextVcn;
        LARGE_INTEGER Lcn;
    } Extents[1];
};
static_assert(offsetof(RETRIEVAL_POINTERS_BUFFER, Extents) == 16);
static_assert(sizeof(RETRIEVAL_POINTERS_BUFFER) == 32);
