#pragma once
// The product's registry key under HKLM: the settings that every host and
// the token module of one machine must read alike (the default password,
// the card's default PIN, the PIN-block key) sit here.

#include "win32/types.h"

inline constexpr WCHAR VXLX_DEFAULT_PASSWORD_KEY[] =
    u"Software\\Vaultrix International\\Drive Encryption for LX Guardwell";
