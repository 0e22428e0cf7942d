#pragma once
// What the SID, descriptor, named-object and pipe code of the layer share and
// callers do not see: SID hand-out, caller SIDs checked, and the access check
// against a DACL kept as its bytes (so it can live in a shared object file).

#include <optional>
#include <span>
#include <vector>

#include "win32/identity.h"

namespace win32 {

// A copy in a malloc block (LocalFree and FreeSid release it); null when out
// of memory.
PSID copy_out(const Sid& sid);
// The caller's SID when valid (its length taken from its own count).
std::optional<Sid> checked_sid(PSID sid);

inline constexpr GenericMapping event_mapping{0x00020001, 0x00020002, 0x00100000, 0x001F0003};
inline constexpr GenericMapping mutex_mapping{0x00020001, 0x00020000, 0x00100000, 0x001F0001};
inline constexpr GenericMapping pipe_mapping{0x00120089, 0x00120116, 0x001200A0, 0x001F01FF};
inline constexpr GenericMapping file_mapping = pipe_mapping;

ACCESS_MASK map_generic(ACCESS_MASK mask, const GenericMapping& mapping);

// The checked ACL bytes or nullopt when malformed (never reads past `bytes`).
bool acl_is_valid(std::span<const BYTE> bytes);

// A DACL: SY, BA and `owner` all access, plus `others` for Everyone.
StoredDacl default_dacl(const Sid& owner, ACCESS_MASK others);

}  // namespace win32
