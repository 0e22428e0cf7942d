#pragma once
// The control channel between user mode and the disk encryption driver: the
// device names and control codes, the request header, the command numbers and
// the one command table that the driver's dispatcher, the library's wrappers
// and the tests all read, and the status codes that travel in the header.
// Header-only and free of platform types, so the driver can use it as is.

#include <array>
#include <cstddef>
#include <cstdint>

// Win32 name the library opens; the driver's device and its link.
inline constexpr char16_t VXDRV_WIN32_DEVICE_NAME[] = u"\\\\.\\VAULTRIX";
inline constexpr char16_t VXDRV_DEVICE_NAME[] = u"\\Device\\Vaultrix";
inline constexpr char16_t VXDRV_DOS_DEVICE_NAME[] = u"\\DosDevices\\VAULTRIX";

// Device type 0x22, buffered, any access; functions 0x801 and 0x898.
inline constexpr std::uint32_t IOCTL_VXDRV_COMMAND = 0x222004;
inline constexpr std::uint32_t IOCTL_VXDRV_PARTITION_REGIONS = 0x222260;

// Offsets of VXDRV_request_header (driver_records.h), at offset 0 of every
// IOCTL_VXDRV_COMMAND buffer, which serves as input and output with the same
// length. The command's parameters follow at 76.
namespace VXDRV_layout::header {
inline constexpr std::size_t header_size = 0;  // u32, always 76
inline constexpr std::size_t command = 4;      // u32, VXDRV_command
inline constexpr std::size_t status = 8;       // u32, written by the driver
inline constexpr std::size_t reserved = 12;    // 64 bytes, zero
inline constexpr std::size_t size = 76;
static_assert(reserved + 64 == size);
}  // namespace VXDRV_layout::header

enum VXDRV_command : std::uint32_t {
    VXDRV_GET_VERSION = 0x00,
    VXDRV_GET_DISKS = 0x01,
    VXDRV_CREATE_DISK_INFO = 0x02,
    VXDRV_GET_DISK_INFO = 0x03,
    VXDRV_SET_DISK_INFO = 0x04,
    VXDRV_GET_INFO_SECTORS = 0x05,
    VXDRV_GET_DISK_STATE = 0x06,
    VXDRV_SET_DISK_STATE = 0x07,
    VXDRV_GET_PARTITIONS = 0x08,
    VXDRV_GET_ALGORITHMS = 0x09,
    VXDRV_SET_KEY = 0x0A,
    VXDRV_GET_KEY = 0x0B,
    VXDRV_SECTOR_IO = 0x0C,
    VXDRV_CRYPT_SECTORS = 0x0D,
    VXDRV_SET_RESERVED_REGIONS = 0x0E,
    VXDRV_SECTOR_LOCATOR = 0x0F,
    VXDRV_GET_LOCATED_SECTORS = 0x10,
    VXDRV_BOOT_FLAGS = 0x11,
    VXDRV_GET_VXFS_VOLUME = 0x12,
    VXDRV_MOUNT_VXFS = 0x13,
    VXDRV_DISMOUNT_VXFS = 0x14,
    VXDRV_VXFS_SECTOR_IO = 0x15,
    VXDRV_GET_POWER_FAIL = 0x16,
    VXDRV_CLEAR_POWER_FAIL = 0x17,
    VXDRV_SET_CRYPT_SLOT = 0x18,
    VXDRV_GET_CRYPT_SLOT = 0x19,
    VXDRV_SET_BOOT_HANDOVER = 0x1A,
    VXDRV_GET_BOOT_HANDOVER = 0x1B,
    // 0x1C does not exist.
    VXDRV_GET_DUMP_CALLBACKS = 0x1D,
    VXDRV_CLEAR_DISK_INFO = 0x1E,
};

// Who may send a command: `required` needs the load-driver privilege or the
// local system account; `write_only` needs it only for a mode other than 0.
enum class VXDRV_privilege : std::uint8_t { none, required, write_only };

// `kernel_mode`: only a request that comes from kernel mode is answered.
enum class VXDRV_requestor : std::uint8_t { any, kernel_mode };

struct VXDRV_command_info {
    std::uint32_t command;
    const char* name;
    // Both the input and the output length must reach it; for the
    // variable-length commands it is the size with one entry.
    std::uint32_t min_length;
    VXDRV_privilege privilege;
    VXDRV_requestor requestor;
};

inline constexpr std::array<VXDRV_command_info, 30> VXDRV_command_table{{
    {VXDRV_GET_VERSION, "VXDRV_GET_VERSION", 148, VXDRV_privilege::none, VXDRV_requestor::any},
    {VXDRV_GET_DISKS, "VXDRV_GET_DISKS", 592, VXDRV_privilege::none, VXDRV_requestor::any},
    {VXDRV_CREATE_DISK_INFO, "VXDRV_CREATE_DISK_INFO", 1184, VXDRV_privilege::required,
     VXDRV_requestor::any},
    {VXDRV_GET_DISK_INFO, "VXDRV_GET_DISK_INFO", 152, VXDRV_privilege::none,
     VXDRV_requestor::any},
    {VXDRV_SET_DISK_INFO, "VXDRV_SET_DISK_INFO", 148, VXDRV_privilege::required,
     VXDRV_requestor::any},
    {VXDRV_GET_INFO_SECTORS, "VXDRV_GET_INFO_SECTORS", 1112, VXDRV_privilege::none,
     VXDRV_requestor::any},
    {VXDRV_GET_DISK_STATE, "VXDRV_GET_DISK_STATE", 444, VXDRV_privilege::none,
     VXDRV_requestor::any},
    {VXDRV_SET_DISK_STATE, "VXDRV_SET_DISK_STATE", 444, VXDRV_privilege::required,
     VXDRV_requestor::any},
    {VXDRV_GET_PARTITIONS, "VXDRV_GET_PARTITIONS", 182, VXDRV_privilege::none,
     VXDRV_requestor::any},
    {VXDRV_GET_ALGORITHMS, "VXDRV_GET_ALGORITHMS", 1104, VXDRV_privilege::none,
     VXDRV_requestor::any},
    {VXDRV_SET_KEY, "VXDRV_SET_KEY", 244, VXDRV_privilege::required, VXDRV_requestor::any},
    {VXDRV_GET_KEY, "VXDRV_GET_KEY", 252, VXDRV_privilege::required, VXDRV_requestor::any},
    {VXDRV_SECTOR_IO, "VXDRV_SECTOR_IO", 604, VXDRV_privilege::required, VXDRV_requestor::any},
    {VXDRV_CRYPT_SECTORS, "VXDRV_CRYPT_SECTORS", 16484, VXDRV_privilege::required,
     VXDRV_requestor::any},
    {VXDRV_SET_RESERVED_REGIONS, "VXDRV_SET_RESERVED_REGIONS", 112, VXDRV_privilege::required,
     VXDRV_requestor::any},
    {VXDRV_SECTOR_LOCATOR, "VXDRV_SECTOR_LOCATOR", 596, VXDRV_privilege::required,
     VXDRV_requestor::any},
    {VXDRV_GET_LOCATED_SECTORS, "VXDRV_GET_LOCATED_SECTORS", 1612, VXDRV_privilege::required,
     VXDRV_requestor::any},
    {VXDRV_BOOT_FLAGS, "VXDRV_BOOT_FLAGS", 149, VXDRV_privilege::write_only,
     VXDRV_requestor::any},
    {VXDRV_GET_VXFS_VOLUME, "VXDRV_GET_VXFS_VOLUME", 228, VXDRV_privilege::none,
     VXDRV_requestor::any},
    {VXDRV_MOUNT_VXFS, "VXDRV_MOUNT_VXFS", 152, VXDRV_privilege::required, VXDRV_requestor::any},
    {VXDRV_DISMOUNT_VXFS, "VXDRV_DISMOUNT_VXFS", 100, VXDRV_privilege::required,
     VXDRV_requestor::any},
    {VXDRV_VXFS_SECTOR_IO, "VXDRV_VXFS_SECTOR_IO", 600, VXDRV_privilege::required,
     VXDRV_requestor::any},
    {VXDRV_GET_POWER_FAIL, "VXDRV_GET_POWER_FAIL", 109, VXDRV_privilege::none,
     VXDRV_requestor::any},
    {VXDRV_CLEAR_POWER_FAIL, "VXDRV_CLEAR_POWER_FAIL", 96, VXDRV_privilege::required,
     VXDRV_requestor::any},
    // Slots carry the conversion's progress that consoles display: only a
    // privileged caller (the service) may write them.
    {VXDRV_SET_CRYPT_SLOT, "VXDRV_SET_CRYPT_SLOT", 128, VXDRV_privilege::required,
     VXDRV_requestor::any},
    {VXDRV_GET_CRYPT_SLOT, "VXDRV_GET_CRYPT_SLOT", 128, VXDRV_privilege::none,
     VXDRV_requestor::any},
    {VXDRV_SET_BOOT_HANDOVER, "VXDRV_SET_BOOT_HANDOVER", 1248, VXDRV_privilege::required,
     VXDRV_requestor::any},
    {VXDRV_GET_BOOT_HANDOVER, "VXDRV_GET_BOOT_HANDOVER", 1248, VXDRV_privilege::required,
     VXDRV_requestor::any},
    // The reply holds kernel entry points: never for user mode.
    {VXDRV_GET_DUMP_CALLBACKS, "VXDRV_GET_DUMP_CALLBACKS", 162, VXDRV_privilege::none,
     VXDRV_requestor::kernel_mode},
    // Erases and forgets a disk's information before the file holding it is
    // deleted, so no later record write lands in a file that takes its place.
    {VXDRV_CLEAR_DISK_INFO, "VXDRV_CLEAR_DISK_INFO", 96, VXDRV_privilege::required,
     VXDRV_requestor::any},
}};

// The row of a command, or null for a number the driver does not know.
constexpr const VXDRV_command_info* VXDRV_find_command(std::uint32_t command) noexcept {
    for (const auto& row : VXDRV_command_table) {
        if (row.command == command) return &row;
    }
    return nullptr;
}

// The minimum length of a command in the table (0 when it is not there).
constexpr std::uint32_t VXDRV_min_length(std::uint32_t command) noexcept {
    for (const auto& row : VXDRV_command_table) {
        if (row.command == command) return row.min_length;
    }
    return 0;
}

// Status codes the driver writes into the header.
inline constexpr std::uint32_t VXDRV_STATUS_SUCCESS = 0;
inline constexpr std::uint32_t VXDRV_STATUS_NO_MEMORY = 0xE0000001;
inline constexpr std::uint32_t VXDRV_STATUS_UNKNOWN_COMMAND = 0xE0020002;
inline constexpr std::uint32_t VXDRV_STATUS_BAD_LENGTH = 0xE0020003;  // or a count above its limit
inline constexpr std::uint32_t VXDRV_STATUS_MORE_ENTRIES = 0xE0020004;  // or input short for its count
inline constexpr std::uint32_t VXDRV_STATUS_UNKNOWN_ALGORITHM = 0xE0020005;
inline constexpr std::uint32_t VXDRV_STATUS_UNKNOWN_DISK = 0xE0020006;
inline constexpr std::uint32_t VXDRV_STATUS_READ_FAILED = 0xE0020007;
inline constexpr std::uint32_t VXDRV_STATUS_WRITE_FAILED = 0xE0020008;
inline constexpr std::uint32_t VXDRV_STATUS_NO_PARTITION = 0xE0020009;
inline constexpr std::uint32_t VXDRV_STATUS_NO_DISK_INFO = 0xE002000A;
// An empty info or power-fail list, or data longer than its chain holds.
inline constexpr std::uint32_t VXDRV_STATUS_SECTOR_LIST = 0xE002000B;
inline constexpr std::uint32_t VXDRV_STATUS_BAD_INFO_RECORD = 0xE002000C;
inline constexpr std::uint32_t VXDRV_STATUS_BAD_INFO_SECTOR = 0xE002000D;
inline constexpr std::uint32_t VXDRV_STATUS_REGIONS_FULL = 0xE0020013;
inline constexpr std::uint32_t VXDRV_STATUS_RUN_TOO_LONG = 0xE0020014;
inline constexpr std::uint32_t VXDRV_STATUS_POWER_FAIL_PENDING = 0xE0020015;
inline constexpr std::uint32_t VXDRV_STATUS_BUSY = 0xE0020016;
inline constexpr std::uint32_t VXDRV_STATUS_NO_KEY = 0xE002001A;
inline constexpr std::uint32_t VXDRV_STATUS_BAD_SLOT = 0xE002001C;
inline constexpr std::uint32_t VXDRV_STATUS_NOT_PRIVILEGED = 0xE0020021;
inline constexpr std::uint32_t VXDRV_STATUS_CHECKSUM_MISMATCH = 0xE0020022;
inline constexpr std::uint32_t VXDRV_STATUS_VXFS_MOUNTED = 0xE0030001;
inline constexpr std::uint32_t VXDRV_STATUS_VXFS_MOUNT_FAILED = 0xE0030002;
inline constexpr std::uint32_t VXDRV_STATUS_VXFS_DISMOUNT_FAILED = 0xE0030003;
inline constexpr std::uint32_t VXDRV_STATUS_VXFS_NOT_MOUNTED = 0xE0030004;
inline constexpr std::uint32_t VXDRV_STATUS_VXFS_READ_FAILED = 0xE0030005;
inline constexpr std::uint32_t VXDRV_STATUS_VXFS_WRITE_FAILED = 0xE0030006;
inline constexpr std::uint32_t VXDRV_STATUS_KEY_TOO_LONG = 0xE0100001;
// STATUS_NOT_SUPPORTED: a dump callback block too small, or an unknown disk.
inline constexpr std::uint32_t VXDRV_STATUS_NOT_SUPPORTED = 0xC00000BB;

// Codes the library raises itself on this channel.
inline constexpr std::uint32_t VXLX_DRIVER_REQUEST_FAILED = 0xE0020017;
inline constexpr std::uint32_t VXLX_DRIVER_OPEN_FAILED = 0xE0020018;
inline constexpr std::uint32_t VXLX_DRIVER_VERSION_MISMATCH = 0xE0020019;
inline constexpr std::uint32_t VXLX_DRIVER_SLOT_TOO_LONG = 0xE002001D;
inline constexpr std::uint32_t VXLX_DRIVER_VXFS_NO_MAP = 0xE0030008;

// Driver version words of VXDRV_GET_VERSION; a library accepts every driver
// whose version matches VXDRV_VERSION under VXDRV_VERSION_MASK.
inline constexpr std::uint32_t VXDRV_VERSION = 0x00010001;
inline constexpr std::uint32_t VXDRV_VERSION_WORD2 = 0x00010000;
inline constexpr std::uint32_t VXDRV_VERSION_MASK = 0xFFFFFF00;

// Limits the layouts are built around.
inline constexpr std::uint32_t VXDRV_MAX_DISKS = 128;
inline constexpr std::uint32_t VXDRV_MAX_ALGORITHMS = 256;
inline constexpr std::uint32_t VXDRV_MAX_INFO_SECTORS = 64;
inline constexpr std::uint32_t VXDRV_MAX_RUNS = 30;
inline constexpr std::uint32_t VXDRV_MAX_KEY_LENGTH = 128;
inline constexpr std::uint32_t VXDRV_KEY_AREA = 160;
inline constexpr std::uint32_t VXDRV_CRYPT_BITMAP_SIZE = 16384;
inline constexpr std::uint32_t VXDRV_LOCATED_SECTORS = 128;
inline constexpr std::uint32_t VXDRV_CRYPT_SLOTS = 128;
inline constexpr std::uint32_t VXDRV_SECTOR_SIZE = 512;
