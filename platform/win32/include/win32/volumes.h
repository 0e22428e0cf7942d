#pragma once
// Drives and volumes: which letters exist (machine.ini's [letter.X] and the
// system drive), what kind each is, and a volume's name, file system and
// free space. Letters and other routed roots are answered by the kernel
// route; real directories by the host file system they live on.

#include "win32/types.h"

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;

inline constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
inline constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
inline constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;

// "X:\" (or "X:"): DRIVE_REMOVABLE when the letter's disk is removable,
// DRIVE_FIXED for other letters, the system drive and real directories,
// DRIVE_NO_ROOT_DIR for a letter the machine lacks, DRIVE_REMOTE for a
// share.
UINT GetDriveTypeW(LPCWSTR root);

// Bit 0 = A:.
DWORD GetLogicalDrives();

// "C:\", NUL, "D:\", NUL, ..., NUL. Returns the characters written without
// the final NUL, or the size needed (with it) when `size` is too small.
DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer);

// Any argument may be null. A real directory reports file system "NTFS"
// (what the system expects of a host volume), an empty label, a serial
// derived from the host device, and names up to 255 characters.
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volume_name, DWORD volume_name_size,
                           LPDWORD serial_number, LPDWORD max_component_length,
                           LPDWORD file_system_flags, LPWSTR file_system_name,
                           DWORD file_system_name_size);

BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectors_per_cluster, LPDWORD bytes_per_sector,
                       LPDWORD free_clusters, LPDWORD total_clusters);
BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* free_to_caller,
                         ULARGE_INTEGER* total_bytes, ULARGE_INTEGER* free_bytes);
