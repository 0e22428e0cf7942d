#pragma once
// The console's settings read from the registry, each checked on its own so
// that a bad value costs only that value: a value of another type or size,
// an empty text, one that is too long or has no terminator is no value.

#include <cstddef>
#include <optional>
#include <string>

#include "win32/registry.h"

// A REG_SZ of 1 to `max_chars` characters, terminated within its data.
std::optional<std::u16string> VXLX_registry_text(HKEY key, const WCHAR* name,
                                                 std::size_t max_chars);
// A REG_DWORD of exactly four bytes.
std::optional<DWORD> VXLX_registry_dword(HKEY key, const WCHAR* name);

// HKLM\<path>, opened for reading and closed with the object; null when it
// does not open.
class VXLX_machine_key {
public:
    explicit VXLX_machine_key(const WCHAR* path);
    ~VXLX_machine_key();
    VXLX_machine_key(const VXLX_machine_key&) = delete;
    VXLX_machine_key& operator=(const VXLX_machine_key&) = delete;

    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};
