#pragma once
// The storage and volume control requests user-mode code sends through
// DeviceIoControl on a disk or volume handle (`\\.\X:`), and the records
// they carry. Interop layouts: sizes and the offsets callers read are pinned.
// The simulated disks and the file system answer them (machine/disk_records.h,
// nt/file_system.h check the codes against their control-code arithmetic).

#include <cstddef>

#include "win32/types.h"

inline constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
inline constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO = 0x00074004;
inline constexpr DWORD IOCTL_DISK_SET_PARTITION_INFO = 0x0007C008;

inline constexpr DWORD FSCTL_LOCK_VOLUME = 0x00090018;
inline constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x0009001C;
inline constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x00090020;

enum MEDIA_TYPE : ULONG { RemovableMedia = 0x0B, FixedMedia = 0x0C };

struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    ULONG TracksPerCylinder;
    ULONG SectorsPerTrack;
    ULONG BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(offsetof(DISK_GEOMETRY, BytesPerSector) == 20);

struct PARTITION_INFORMATION {
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    ULONG HiddenSectors;
    ULONG PartitionNumber;
    UCHAR PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    BOOLEAN RewritePartition;
};
static_assert(sizeof(PARTITION_INFORMATION) == 32);
static_assert(offsetof(PARTITION_INFORMATION, PartitionNumber) == 20);
static_assert(offsetof(PARTITION_INFORMATION, PartitionType) == 24);

// The input of IOCTL_DISK_SET_PARTITION_INFO.
struct SET_PARTITION_INFORMATION {
    UCHAR PartitionType;
};
static_assert(sizeof(SET_PARTITION_INFORMATION) == 1);
