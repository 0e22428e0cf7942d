#pragma once
// The Safe Mode lock-out: on a machine whose pre-boot environment handed
// over a block, and whose service key asks for it, Windows booting in Safe
// Mode is stopped at the first disk start with a message on the boot
// screen. The settings are read once, at driver start.

#include "nt/ntddk.h"

// The message buffer: single-byte text, always terminated.
inline constexpr ULONG VXDRV_SAFE_MODE_MESSAGE_SIZE = 1024;
// The most a message value may take, its partial-information header included.
inline constexpr ULONG VXDRV_SAFE_MODE_QUERY_SIZE = 2048;

struct vxdrv_safe_mode_settings {
    ULONG prevent;           // PreventSafeMode: 0 off
    UCHAR message[VXDRV_SAFE_MODE_MESSAGE_SIZE];
    ULONG background_color;  // palette indexes of the boot display
    ULONG text_color;
    UCHAR handover_present;  // 1: the hand-over block was not all zero
};

// Driver-wide; written only while the driver starts, read at disk starts.
extern vxdrv_safe_mode_settings vxdrv_safe_mode;

// Fills the driver-wide settings from `service_key` (none: every default)
// and notes whether the hand-over block holds any non-zero byte. Values
// that are missing or of another type keep their defaults.
void vxdrv_read_safe_mode_settings(HANDLE service_key);

// The message from a REG_SZ value that fits the query buffer: to the value's
// end or first NUL, characters above U+00FF as '?', cut to 1023 characters,
// every "||" (scanning from the start) made CR LF. Anything else leaves the
// message as it was.
void vxdrv_read_safe_mode_message(HANDLE service_key, PCWSTR value_name);

// Returns at once unless the lock-out is on, a hand-over block was present
// and the system booted in Safe Mode; then shows the message and never
// returns (the calling thread waits until the power goes off).
void vxdrv_safe_mode_lockout();
