#pragma once
// Who a process or a pipe peer is, in the system's terms. A Linux identity
// (uid, gid, groups) maps to a user SID and the groups of its token using
// the machine's [identity] settings: LocalSystem uids are S-1-5-18, others
// S-1-5-21-<machine>-<uid>; Administrators are uid 0 and the admin group.
// Access checks of named objects, pipes and the registry go through here.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win32/security.h"

namespace win32 {

// A SID as its bytes. Built only from valid input, so a Sid is always valid.
class Sid {
public:
    // nullopt for bad text (1337 at the Win32 boundary).
    static std::optional<Sid> parse(std::u16string_view text);
    // nullopt unless `bytes` hold one whole valid SID (trailing bytes allowed
    // when `exact` is false).
    static std::optional<Sid> from_bytes(std::span<const BYTE> bytes, bool exact = true);
    static Sid make(std::uint64_t authority, std::span<const DWORD> sub_authorities);

    std::u16string text() const;
    const std::vector<BYTE>& bytes() const { return bytes_; }
    PSID data() const { return const_cast<BYTE*>(bytes_.data()); }
    bool operator==(const Sid& other) const = default;

private:
    explicit Sid(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}
    std::vector<BYTE> bytes_;
};

// The well-known SIDs the system's descriptors name.
Sid local_system_sid();     // S-1-5-18 (SY)
Sid administrators_sid();   // S-1-5-32-544 (BA)
Sid users_sid();            // S-1-5-32-545 (BU)
Sid guests_sid();           // S-1-5-32-546 (BG)
Sid everyone_sid();         // S-1-1-0 (WD)
Sid authenticated_sid();    // S-1-5-11 (AU)
Sid anonymous_sid();        // S-1-5-7 (AN)
Sid network_sid();          // S-1-5-2 (NU)

// A Linux identity; `pid` only for peers.
struct Identity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups;
    std::uint32_t pid = 0;
};

// The token an identity gets on the current machine.
struct Principal {
    Sid user;
    std::vector<Sid> groups;  // Everyone first, then the others
    bool local_system = false;
    bool administrator = false;
    bool guest = false;

    bool holds(const Sid& sid) const;
};

Principal principal_of(const Identity& identity);

// The process's own identity (effective ids), or the test override. The ids
// are read once a process: only a forked child takes others here, before it
// calls in, and the child reads them again.
Identity process_identity();
// This process's id, read once a process (and again in a forked child).
pid_t own_process_id();
// A peer's identity from its credentials: groups from the account database.
// The peer test override, when set, replaces the result.
Identity peer_identity(std::uint32_t uid, std::uint32_t gid, std::uint32_t pid);
// The identity access checks use: the thread's impersonation, else the process.
Identity caller_identity();

// How the generic rights of one object kind map to its specific rights.
struct GenericMapping {
    ACCESS_MASK read, write, execute, all;
};

// A descriptor's DACL as it is stored: absent/null (everyone all access) or
// the bytes of a checked ACL.
struct StoredDacl {
    bool restricts = false;
    std::vector<BYTE> acl;
};

// Reads a caller's descriptor (absolute or self-relative). Null descriptor:
// nullopt with `error` 0 (the caller picks its default); bad descriptor:
// nullopt with `error` ERROR_INVALID_PARAMETER (87) or 1337.
std::optional<StoredDacl> dacl_of(const void* descriptor, DWORD& error);

// Whether the DACL grants `principal` every right of `desired` (generic
// rights mapped; MAXIMUM_ALLOWED asks for whatever is granted, at least one
// right; a request for no right is granted, with no right, only where the
// DACL grants at least one). `granted` receives the rights the handle keeps.
bool check_access(const StoredDacl& dacl, const Principal& principal, ACCESS_MASK desired,
                  const GenericMapping& mapping, ACCESS_MASK& granted);

// Thread impersonation (ImpersonateNamedPipeClient / RevertToSelf).
void impersonate(const Identity& identity);
void revert_to_self();

}  // namespace win32
