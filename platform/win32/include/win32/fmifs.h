#pragma once
// The system formatter of the pseudo-module "fmifs.dll": FormatEx lays a FAT
// file system on a drive's volume with the host's mkfs.fat. The volume is
// opened through its `\\.\X:` device and locked, the file system is made in
// a temporary file of the partition's size (the partition's hidden sectors
// in its boot sector) and written through the device, reporting progress;
// then the volume is dismounted (the next open mounts the new file system)
// and unlocked.

#include "win32/types.h"

// The callback's commands this formatter sends; the others exist but are
// never sent here.
enum FMIFS_CALLBACK_COMMAND : DWORD {
    FMIFS_PROGRESS = 0,  // action_info: DWORD* percent
    FMIFS_DONE = 11,     // action_info: BOOLEAN* success
};

// Answers FALSE to stop: the format ends with DONE (failure) at once.
using PFMIFSCALLBACK = BOOLEAN (*)(FMIFS_CALLBACK_COMMAND command, DWORD sub_action,
                                   PVOID action_info);

inline constexpr DWORD FMIFS_REMOVABLE_MEDIA = 8;

// `drive_root` "X:\" or "X:"; `format` "FAT" (mkfs.fat picks FAT12 or FAT16
// by size) or "FAT32"; `label` up to 11 characters (longer fails); the
// media, quick-format flag and cluster size are taken but do not change the
// result (the whole volume is always written). Every outcome ends with one
// DONE: success when the file system is on the volume, else failure (bad
// argument, the volume cannot be opened, locked or read, mkfs.fat missing or
// failing, a write failing, the callback stopping it).
void FormatEx(LPWSTR drive_root, DWORD media_flag, LPWSTR format, LPWSTR label,
              BOOL quick_format, DWORD cluster_size, PFMIFSCALLBACK callback);

using PFORMATEX = decltype(&FormatEx);
