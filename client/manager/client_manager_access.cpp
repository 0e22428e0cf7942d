// Who may run the client manager's operations in this process: members of
// BUILTIN\Administrators whom the driver also admits. Everyone else goes
// through the service's pipe.

#include "manager/client_manager.h"

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "vaultrix/driver_protocol.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/security.h"
#include "win32/system.h"

namespace {

// Decides whether this process may work locally and switches on privileges in its own token. The
// access check runs cheapest first: the token's group list is searched for the Administrators SID,
// and only on a match is the disk manager asked, where a not-privileged error turns the answer to
// false. SIDs and token handles sit in owners that release them on every return path.
struct SidFree {
    void operator()(void* sid) const noexcept { FreeSid(sid); }
};
using OwnedSid = std::unique_ptr<void, SidFree>;

class TokenHandle {
public:
    explicit TokenHandle(DWORD access) {
        // The handle from GetCurrentProcess is a pseudo handle and needs no closing; only the
        // token does. A failed open leaves null, which callers must test through get().
        if (!OpenProcessToken(GetCurrentProcess(), access, &handle_)) handle_ = nullptr;
    }
    ~TokenHandle() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    // A copy would close the same handle twice.
    TokenHandle(const TokenHandle&) = delete;
    TokenHandle& operator=(const TokenHandle&) = delete;
    HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

OwnedSid administrators_sid() {
    PSID sid = nullptr;
    // Two sub-authorities are used, 32 and 544, giving S-1-5-32-544; the six zeros after them are
    // ignored.
    if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &sid)) {
        return nullptr;
    }
    return OwnedSid(sid);
}

// The token's groups in one block, or empty when any step fails.
std::vector<std::byte> token_groups(HANDLE token) {
    DWORD size = 0;
    // The sizing call passes no buffer, so it is expected to fail with ERROR_INSUFFICIENT_BUFFER
    // and leave the needed byte count in size.
    if (GetTokenInformation(token, TokenGroups, nullptr, 0, &size) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || size < sizeof(DWORD)) {
        return {};
    }
    std::vector<std::byte> block(size);
    if (!GetTokenInformation(token, TokenGroups, block.data(), size, &size)) return {};
    return block;
}

// The Sid pointers lead into the block itself, so it must stay alive and unmoved during the
// search. An empty block from token_groups gives false.
bool groups_hold(const std::vector<std::byte>& block, PSID wanted) {
    if (block.size() < offsetof(TOKEN_GROUPS, Groups)) return false;
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(block.data());
    // The count comes from the platform, but a count the block cannot hold
    // must not be walked past its end.
    const std::size_t room =
        (block.size() - offsetof(TOKEN_GROUPS, Groups)) / sizeof(SID_AND_ATTRIBUTES);
    // With 8 bytes before Groups and 16 per entry, as on 64-bit, a 72-byte block has room for 4,
    // so a GroupCount of 6 is cut to 4.
    const std::size_t count = groups->GroupCount < room ? groups->GroupCount : room;
    for (std::size_t i = 0; i < count; ++i) {
        if (EqualSid(groups->Groups[i].Sid, wanted)) return true;
    }
    return false;
}

bool is_administrator() {
    const OwnedSid admins = administrators_sid();
    if (!admins || !IsValidSid(admins.get())) return false;
    const TokenHandle token(TOKEN_QUERY);
    if (token.get() == nullptr) return false;
    return groups_hold(token_groups(token.get()), admins.get());
}

}  // namespace

bool enable_process_privilege(const WCHAR* name) noexcept {
    const TokenHandle token(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
    if (token.get() == nullptr) return false;
    TOKEN_PRIVILEGES privileges{};
    if (!LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) return false;
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    return AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr) != FALSE;
}

void enable_load_driver_privilege() noexcept {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExW(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT) return;
    enable_process_privilege(u"SeLoadDriverPrivilege");
}

bool VXLX_client_manager::compute_local_access() {
    if (!is_administrator()) return false;
    // An administrator the driver turns away still cannot run anything here.
    try {
        // The answer is discarded; the call is made for the error it may throw. Other VXLX_error
        // codes and memory exhaustion are traced and still end in true.
        seams_.make_disk_manager(host_)->is_installed();
    } catch (const VXLX_error& error) {
        if (error.code() == VXDRV_STATUS_NOT_PRIVILEGED) return false;
        trace_error(error.code());
    } catch (const std::bad_alloc&) {
        trace_error(VXLX_ERROR_OUT_OF_MEMORY);
    }
    return true;
}
