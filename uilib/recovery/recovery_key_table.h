#pragma once
// The recovery key table: the key of the challenge encryption and, with its
// first 10 bytes replaced by the clear challenge, of the response. It is a
// setting of the installation (REG_BINARY RecoveryKeyTable of exactly 128
// bytes under the product's HKLM key) so that a library copy alone does not
// give away the response key; the administrator's tool must hold the same
// table. Absent or of another size, the shipped table applies. Never traced.

#include <cstddef>

#include "vxlx/product_key.h"
#include "win32/types.h"

class VXLX_auth_data;

inline constexpr WCHAR VXUI_RECOVERY_KEY_TABLE_VALUE[] = u"RecoveryKeyTable";
inline constexpr std::size_t VXUI_RECOVERY_KEY_TABLE_SIZE = 128;

// Sets `key` to the 128 bytes of the installation's table.
void read_recovery_key_table(VXLX_auth_data& key);
