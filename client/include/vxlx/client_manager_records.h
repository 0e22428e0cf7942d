#pragma once
// The default records the client manager gives a new user, and the
// installation folders it mirrors into the VXFS volume for the pre-boot
// side. Public: the service's boot code updater mirrors the same list.

#include <array>

#include "vxlx/tok_config.h"
#include "win32/types.h"

// One mirrored folder: the installation's "<module dir>\<folder>" goes to
// "<VXFS root>\<folder>", files matching `pattern` only.
struct VXLX_vxfs_sync_entry {
    const WCHAR* folder;
    const WCHAR* pattern;
};

// In this order; a folder and its Data subfolder are separate entries, each
// mirrored with its own pattern.
inline constexpr std::array<VXLX_vxfs_sync_entry, 9> VXLX_vxfs_sync_list{{
    {u"Boot", u"*.*"},
    {u"Graphics", u"*.*"},
    {u"Locale", u"*.*"},
    {u"VxAlgs", u"*.DLM"},
    {u"VxTokens", u"*.DLM"},
    {u"VxReaders", u"*.DLM"},
    {u"VxDrivers", u"*.DLM"},
    {u"VxDrivers\\Data", u"*.*"},
    {u"VxTokens\\Data", u"*.*"},
}};

// A new user's token configuration: enabled, no expiry, warning or history,
// passwords of 1 to 255 characters without class minima, the user may not
// change the password, no validity period and no logon-hour rules.
VXLX_token_config_record VXLX_default_token_config() noexcept;

// A new user's key information: no policy items, `key_length` bytes.
VXLX_user_key_info VXLX_default_user_key_info(DWORD key_length) noexcept;
