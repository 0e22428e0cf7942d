#pragma once
// The activation states VXLX_client_manager::get_activation_state answers.
// The service's pipe carries the same numbers to processes without local
// access, so they are part of the wire contract.

#include "win32/types.h"

// Neither installed nor an installation pending.
inline constexpr DWORD VXLX_ACTIVATION_NONE = 0;
// An installation begun and not committed, in any process.
inline constexpr DWORD VXLX_ACTIVATION_INSTALLING = 1;
// Installed, and the machine record's activated mark is set.
inline constexpr DWORD VXLX_ACTIVATION_ACTIVE = 2;
// Installed with the mark clear: the service's worker is decrypting.
inline constexpr DWORD VXLX_ACTIVATION_DEACTIVATING = 3;

