#pragma once
// The switch of the machine's file locker: a legacy device and a file-system
// minifilter, both outside the system, keep the VXFS and boot image host
// files on the sectors they were mapped to. The library turns them off
// before it changes those files and on again afterwards.

#include "win32/types.h"

inline constexpr DWORD IOCTL_RSVLOCK_SET = 0x2220CC;
inline constexpr DWORD FILE_LOCKER_LOCK = 1;
inline constexpr DWORD FILE_LOCKER_UNLOCK = 2;

// Sends `lock_flag` (non-zero locks) to the device \\.\RSVLOCK and the
// matching message to the port \SvaultrixFileLocker. Either may be absent,
// which is no failure; one that is there and refuses is: both are still
// tried, and the first refusal is returned (the device's Win32 error, the
// port's HRESULT), else ERROR_SUCCESS. Nothing is thrown. The switch is
// machine-wide: the last call wins.
DWORD set_file_lock(DWORD lock_flag) noexcept;

// set_file_lock for the disk manager: a refusal is traced and the caller
// goes on, as it goes on when the locker is not there at all.
void switch_file_locker(DWORD lock_flag) noexcept;
