#pragma once
// Whether a drive can take the recovery file, and which volumes the
// console's drive lists leave out because they hold the machine's own
// recovery or tool partitions.

#include <string>
#include <string_view>

#include "win32/types.h"

// Drive states of Vxlx_test_drive_state.
inline constexpr DWORD VXLX_DRIVE_NO_VOLUME = 1;     // no medium, or no file system known
inline constexpr DWORD VXLX_DRIVE_TOO_FULL = 2;      // FAT, fewer than 16384 bytes free
inline constexpr DWORD VXLX_DRIVE_NOT_FAT = 3;       // another file system, or free space unknown
inline constexpr DWORD VXLX_DRIVE_USABLE = 4;        // FAT, 16384 bytes free or more
// What the recovery file is granted on a medium (the dialogs say 16 KBytes).
inline constexpr ULONGLONG VXLX_RECOVERY_SPACE_NEEDED = 16384;

// "Current media format: %s".
inline constexpr UINT VXLX_IDS_CURRENT_MEDIA_FORMAT = 57411;

// The state of the volume at "<letter>:\": its volume information (1 when
// that fails; `file_system` then untouched), its file system name as
// returned into `file_system` (3 unless it contains "FAT", in any case), its
// free bytes into `free_bytes` (3 when they cannot be read), then 4 from
// VXLX_RECOVERY_SPACE_NEEDED on, else 2. Traced.
DWORD Vxlx_test_drive_state(WCHAR drive_letter, ULONGLONG& free_bytes,
                            std::u16string& file_system);

// The classification itself: `volume_read` and `free_read` say whether the
// two queries succeeded.
DWORD VXLX_classify_drive(bool volume_read, std::u16string_view file_system, bool free_read,
                          ULONGLONG free_bytes);

// The backup wizard's view of its chosen drive.
struct VXLX_backup_drive_state {
    DWORD state = VXLX_DRIVE_NO_VOLUME;
    ULONGLONG free_bytes = 0;
    // String 57411 with the file system name (empty when the volume could
    // not be read).
    std::u16string media_format;
};
VXLX_backup_drive_state VXLX_refresh_drive_state(WCHAR drive_letter);

// True for a volume the drive lists leave out: a label "OS_TOOLS" or
// "LX_RECOVERY", or one whose first 8 characters are "LX_TOOLS", in any case.
bool VXLX_is_recovery_volume(std::u16string_view label);
