/*
 * Fixes at compile time the numbers and byte layouts that a caller and a disk or volume must agree
 * on, and holds no state or functions. The control code of a request tells which record its buffer
 * carries. Both drive-layout records end in an array of partition records, and the extended ones
 * carry a style field that tells which union member applies. Alignment padding counts as part of a
 * layout, so adding, reordering or resizing a field can trip an assertion or shift what callers
 * read.
 */
#pragma once
// The storage control codes simulated disks and volumes answer, and the
// records they exchange. These are interop layouts, so each has its size
// (and the offsets callers read) pinned below it.

#include <cstddef>

#include "nt/io_control.h"
#include "nt/ntddscsi.h"
#include "nt/types.h"
#include "win32/disk_io.h"

// CTL_CODE puts the device type from bit 16, the access from bit 14, the function from bit 2 and
// the method in the low two bits: 0x0007400C is device 7, access 1 (read), function 3, method 0
// (buffered).
inline constexpr ULONG IOCTL_DISK_GET_DRIVE_LAYOUT = 0x0007400C;
inline constexpr ULONG IOCTL_DISK_GET_PARTITION_INFO_EX = 0x00070048;
inline constexpr ULONG IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
inline constexpr ULONG IOCTL_DISK_GET_CACHE_INFORMATION = 0x000740D4;
inline constexpr ULONG IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x00070050;
inline constexpr ULONG IOCTL_DISK_VERIFY = 0x00070014;
inline constexpr ULONG IOCTL_DISK_IS_WRITABLE = 0x00070024;
inline constexpr ULONG IOCTL_DISK_CHECK_VERIFY = 0x00074800;
inline constexpr ULONG IOCTL_DISK_MEDIA_REMOVAL = 0x00074804;
inline constexpr ULONG IOCTL_STORAGE_GET_HOTPLUG_INFO = 0x002D0C14;
inline constexpr ULONG IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
inline constexpr ULONG IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
inline constexpr ULONG IOCTL_MOUNTDEV_QUERY_DEVICE_NAME = 0x004D0008;
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY == CTL_CODE(7, 0, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(IOCTL_DISK_GET_PARTITION_INFO == CTL_CODE(7, 1, METHOD_BUFFERED, FILE_READ_ACCESS));
static_assert(IOCTL_DISK_GET_DRIVE_LAYOUT == CTL_CODE(7, 3, METHOD_BUFFERED, FILE_READ_ACCESS));
static_assert(IOCTL_DISK_SET_PARTITION_INFO ==
              CTL_CODE(7, 2, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS));
static_assert(IOCTL_DISK_CHECK_VERIFY == CTL_CODE(7, 0x200, METHOD_BUFFERED, FILE_READ_ACCESS));
static_assert(IOCTL_DISK_GET_CACHE_INFORMATION == CTL_CODE(7, 0x35, METHOD_BUFFERED, FILE_READ_ACCESS));
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == CTL_CODE(0x2D, 0x500, METHOD_BUFFERED, FILE_ANY_ACCESS));

// Four entries per partition table (the MBR's, then each EBR's), in order.
struct DRIVE_LAYOUT_INFORMATION {
    ULONG PartitionCount;
    ULONG Signature;
    // First element of a longer array: n entries take 8 + 32 * n bytes, so one table of four needs
    // 136, while sizeof covers a single entry.
    PARTITION_INFORMATION PartitionEntry[1];
};
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) == 8);
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION) == 40);

enum PARTITION_STYLE : ULONG { PARTITION_STYLE_MBR = 0, PARTITION_STYLE_GPT = 1 };

struct PARTITION_INFORMATION_MBR {
    UCHAR PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    ULONG HiddenSectors;
};

struct PARTITION_INFORMATION_EX {
    // Selects Mbr or Gpt below. Four bytes of padding follow, because StartingOffset is aligned to
    // 8.
    PARTITION_STYLE PartitionStyle;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    ULONG PartitionNumber;
    BOOLEAN RewritePartition;
    union {
        PARTITION_INFORMATION_MBR Mbr;
        // Keeps the union at 112 bytes for either style, so an MBR entry also takes 32 + 112 = 144
        // bytes and an array of entries has one stride.
        BYTE Gpt[112];
    };
};
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionNumber) == 24);
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr) == 32);

struct DRIVE_LAYOUT_INFORMATION_MBR {
    ULONG Signature;
};

// The GPT form's header (disk id, usable range, entry count) sets the union's size.
struct DRIVE_LAYOUT_INFORMATION_EX {
    PARTITION_STYLE PartitionStyle;
    ULONG PartitionCount;
    union {
        DRIVE_LAYOUT_INFORMATION_MBR Mbr;
        BYTE Gpt[40];
    };
    // Again a variable tail: n entries take 48 + 144 * n bytes, 624 for four.
    PARTITION_INFORMATION_EX PartitionEntry[1];
};
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_EX) == 192);

struct VERIFY_INFORMATION {
    LARGE_INTEGER StartingOffset;
    // Ends at byte 12; the alignment of StartingOffset pads the record to 16.
    ULONG Length;
};
static_assert(sizeof(VERIFY_INFORMATION) == 16);

enum DISK_CACHE_RETENTION_PRIORITY : ULONG { EqualPriority = 0 };

struct DISK_CACHE_INFORMATION {
    BOOLEAN ParametersSavable;
    BOOLEAN ReadCacheEnabled;
    BOOLEAN WriteCacheEnabled;
    DISK_CACHE_RETENTION_PRIORITY ReadRetentionPriority;
    DISK_CACHE_RETENTION_PRIORITY WriteRetentionPriority;
    USHORT DisablePrefetchTransferLength;
    // Sits at offset 14; one padding byte after it puts PrefetchMinimum at 16.
    BOOLEAN PrefetchScalar;
    USHORT PrefetchMinimum;  // the scalar and block forms share these three
    USHORT PrefetchMaximum;
    USHORT MaximumBlocks;
};
static_assert(sizeof(DISK_CACHE_INFORMATION) == 24);
static_assert(offsetof(DISK_CACHE_INFORMATION, WriteCacheEnabled) == 2);
static_assert(offsetof(DISK_CACHE_INFORMATION, PrefetchMinimum) == 16);

struct GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
};
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);

struct STORAGE_DEVICE_NUMBER {
    ULONG DeviceType;
    ULONG DeviceNumber;
    ULONG PartitionNumber;  // 0 for the whole disk
};
// Holds only while ULONG is 32 bits: a 64-bit unsigned long would make this 24.
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

enum STORAGE_PROPERTY_ID : ULONG { StorageDeviceProperty = 0 };
enum STORAGE_QUERY_TYPE : ULONG { PropertyStandardQuery = 0, PropertyExistsQuery = 1 };

struct STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    // Starts at offset 8; three padding bytes bring the size to 12.
    UCHAR AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

enum STORAGE_BUS_TYPE : ULONG {
    BusTypeUnknown = 0, BusTypeScsi = 1, BusTypeAtapi = 2, BusTypeAta = 3, BusType1394 = 4,
    BusTypeSsa = 5, BusTypeFibre = 6, BusTypeUsb = 7, BusTypeRAID = 8,
};

struct STORAGE_DEVICE_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    UCHAR DeviceType;
    UCHAR DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    // This and the next three are byte offsets from the start of the descriptor, not pointers, so
    // the strings travel in the same buffer.
    ULONG VendorIdOffset;
    ULONG ProductIdOffset;
    ULONG ProductRevisionOffset;
    ULONG SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    ULONG RawPropertiesLength;
    // Starts at offset 36, inside the 40 bytes of sizeof, so offsetof and sizeof give different
    // places for data that follows.
    UCHAR RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28);

struct STORAGE_HOTPLUG_INFO {
    ULONG Size;
    BOOLEAN MediaRemovable;
    BOOLEAN MediaHotplug;
    BOOLEAN DeviceHotplug;
    BOOLEAN WriteCacheEnableOverride;
};
static_assert(sizeof(STORAGE_HOTPLUG_INFO) == 8);

struct MOUNTDEV_NAME {
    USHORT NameLength;  // bytes
    // Starts at offset 2, so a name needs 2 + NameLength bytes: 17 characters give a NameLength of
    // 34 and 36 bytes in all.
    WCHAR Name[1];
};
static_assert(sizeof(MOUNTDEV_NAME) == 4);
