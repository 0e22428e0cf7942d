#pragma once
// The machine's GUID ("MachineGuid" under the product key) and the machine id
// made from it, which the activation stores in the machine record and the
// recovery records carry. The client manager makes and keeps the GUID; a
// reader outside it (a stand-in recovery host) only reads it.

#include <optional>

#include "win32/registry.h"
#include "win32/types.h"

// The value under the product key (VXLX_PRODUCT_KEY).
inline constexpr WCHAR VXLX_MACHINE_GUID_VALUE[] = u"MachineGuid";

// The stored value's characters up to its first NUL, cut to capacity - 1 and
// terminated, whatever its type or length: the registry is outside input.
// Nothing read leaves the buffer as it was. `capacity` is at least 1.
void VXLX_read_machine_guid(HKEY key, WCHAR* buffer, DWORD capacity);

// The machine id of a GUID text of at most `capacity` characters: the CRC-32
// of n bytes for its n characters (the first half of its UTF-16 bytes), as
// the stored ids were made.
DWORD VXLX_machine_id_of(const WCHAR* text, DWORD capacity);

// Without writing anything: the machine id of the GUID the registry holds,
// its text in `text` (`capacity` characters, at least 1), or nullopt with an
// empty text when there is none.
std::optional<DWORD> VXLX_stored_machine_id(WCHAR* text, DWORD capacity);
