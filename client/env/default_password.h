#pragma once
// The installation's default password: tokens offer it as the first
// password and the password policy refuses it as a new one, so every host
// and the token module of one machine must return the same text. It is a
// setting of the installation (REG_SZ DefaultPassword under the product's
// HKLM key); when the value is absent or not five digits, the shipped text
// applies. The value is never traced.

#include <string>

#include "vxlx/product_key.h"
#include "win32/types.h"

inline constexpr WCHAR VXLX_DEFAULT_PASSWORD_VALUE[] = u"DefaultPassword";
inline constexpr std::size_t VXLX_DEFAULT_PASSWORD_DIGITS = 5;

// Exactly five decimal digits, then the terminator, in `out` (room for 6).
void read_default_password(WCHAR (&out)[VXLX_DEFAULT_PASSWORD_DIGITS + 1]);
