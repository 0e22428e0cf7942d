#pragma once
// A probe driver for the kernel host's tests and benchmark: `\Device\VxProbe`
// (`\??\VXPROBE`) answers what a request looked like when it arrived (the
// caller's LocalSystem logon, load-driver privilege, RequestorMode, IRQL),
// echoes buffers by the buffered and the neither method, holds a request for
// a time, and writes disk sectors one request at a time so a write budget
// can be counted. Device and file-system control requests are answered
// alike; one code bug-checks.

#include <cstdint>

#include "nt/ntddk.h"

inline constexpr ULONG IOCTL_VXPROBE_CALLER =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_VXPROBE_ECHO =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_VXPROBE_ECHO_NEITHER =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_VXPROBE_WRITE_SECTORS =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Bug-checks the kernel (the host must report it and stop).
inline constexpr ULONG IOCTL_VXPROBE_BUG_CHECK =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Output: the number of the probe's file objects open now (a ULONG).
inline constexpr ULONG IOCTL_VXPROBE_OPEN_COUNT =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Input: a ULONG of milliseconds the request is held before it completes
// (a request under way, for as long as a test needs one).
inline constexpr ULONG IOCTL_VXPROBE_HOLD =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x907, METHOD_BUFFERED, FILE_ANY_ACCESS);

#pragma pack(push, 1)
struct VXPROBE_CALLER {
    std::uint32_t local_system;  // the token's logon is the system's
    std::uint32_t privileged;    // SeSinglePrivilegeCheck(load driver, RequestorMode)
    std::uint32_t requestor_mode;
    std::uint32_t irql;
};
static_assert(sizeof(VXPROBE_CALLER) == 16);

// Writes sectors first..first+count-1 of disk `disk` (its Partition0, below
// any filter), one
// sector per request, each filled with the byte `fill`. Information is the
// number of sectors written before the first failure.
struct VXPROBE_WRITE {
    std::uint32_t disk;
    std::uint32_t count;
    std::uint64_t first;
    std::uint32_t fill;
};
static_assert(sizeof(VXPROBE_WRITE) == 20);
#pragma pack(pop)

NTSTATUS vxprobe_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
