// Identities and tokens: the process and peer identities (with the test
// overrides), their mapping to SIDs and groups per the machine's settings,
// impersonation, token handles and the token calls.

#include "win32/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "machine/machine.h"
#include "security_internal.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/identity_test_hooks.h"
#include "win32/system.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Set by the scoped identity classes below and looked at first by `process_identity` and
// `peer_identity`. The mutex covers both values.
struct Overrides {
    std::mutex mutex;
    std::optional<Identity> process, peer;
};

// Allocated once and not freed, so it can still be used while static objects are being destroyed.
Overrides& overrides() {
    static Overrides* o = new Overrides;
    return *o;
}

// Belongs to one thread: impersonating on a thread leaves the others as they were, and a new
// thread starts without it.
thread_local std::optional<Identity> impersonated;

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The primary group need not be repeated in the supplementary list, so both are checked.
bool in_group(const Identity& id, std::uint32_t group) {
    return id.gid == group || contains(id.groups, group);
}

// Builds S-1-5-21-, the machine's own parts, then the uid. With parts 1, 2, 3 and uid 1000 that is
// S-1-5-21-1-2-3-1000, so the same uid on a machine with other parts is another SID.
Sid user_sid_of(std::uint32_t uid) {
    std::vector<DWORD> subs{21};
    for (const auto part : machine::current_config().machine_sid) subs.push_back(part);
    subs.push_back(uid);
    return Sid::make(5, subs);
}

// A failed lookup and a uid without an account both give nullopt. The strings of `entry` point
// into `buffer`, which is why the name is copied out before returning. `gid` is written on success
// alone.
std::optional<std::string> account_name(std::uint32_t uid, std::uint32_t* gid = nullptr) {
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    if (gid) *gid = entry.pw_gid;
    return std::string(entry.pw_name);
}

std::optional<std::uint32_t> uid_of_account(std::u16string_view name) {
    // "uid<n>" is what GetUserNameW gives for a uid without an account.
    if (name.size() > 3 && name.size() <= 13 && equals_ignore_case(name.substr(0, 3), u"uid")) {
        // The length check allows one to ten digits, enough for 4294967295 and too few to overflow
        // 64 bits.
        std::uint64_t uid = 0;
        bool digits = true;
        for (const char16_t c : name.substr(3)) {
            digits = digits && c >= u'0' && c <= u'9';
            // A character that is no digit makes this number meaningless, but `digits` is then
            // false and the number is dropped.
            uid = uid * 10 + static_cast<unsigned>(c - u'0');
        }
        // Names that merely begin with "uid", and numbers beyond 32 bits, go on to the account
        // database like other names.
        if (digits && uid <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(uid);
    }
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    const std::string narrow = utf16_to_utf8(name);
    if (::getpwnam_r(narrow.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return entry.pw_uid;
}

struct Account {
    Sid sid;
    std::u16string domain;
    SID_NAME_USE use;
};

// Accepts "name" or "domain\name". An unqualified name is tried as SYSTEM, then as Administrators,
// then as an account of this machine, so the two built-in names win over accounts called the same.
// A domain that matches none of the three gives nullopt.
std::optional<Account> find_account(std::u16string_view account) {
    std::u16string_view domain, name = account;
    const auto slash = account.find(u'\\');
    const bool qualified = slash != std::u16string_view::npos;
    if (qualified) {
        domain = account.substr(0, slash);
        name = account.substr(slash + 1);
    }
    // Without a domain in the input each candidate domain matches, which leaves the name to
    // decide.
    const auto in = [&](std::u16string_view d) { return !qualified || equals_ignore_case(domain, d); };
    if (in(u"NT AUTHORITY") && equals_ignore_case(name, u"SYSTEM"))
        return Account{local_system_sid(), u"NT AUTHORITY", SidTypeWellKnownGroup};
    if (in(u"BUILTIN") && equals_ignore_case(name, u"Administrators"))
        return Account{administrators_sid(), u"BUILTIN", SidTypeAlias};
    const std::u16string computer = utf8_to_utf16(machine::current_config().computer_name);
    if (!in(computer)) return std::nullopt;
    const auto uid = uid_of_account(name);
    if (!uid) return std::nullopt;
    // The token's user SID: a LocalSystem uid is SYSTEM whatever its name.
    const Principal p = principal_of(Identity{*uid, 0, {}, 0});
    if (p.local_system) return Account{p.user, u"NT AUTHORITY", SidTypeWellKnownGroup};
    return Account{p.user, computer, SidTypeUser};
}

// Holds a copy of the identity from when the token was opened, so a later impersonation or revert
// does not change it. SIDs and groups are worked out from it at each query.
class TokenObject : public HandleObject {
public:
    explicit TokenObject(Identity identity) : identity_(std::move(identity)) {}
    const Identity& identity() const { return identity_; }

private:
    Identity identity_;
};

}  // namespace

bool Principal::holds(const Sid& sid) const {
    return sid == user || std::find(groups.begin(), groups.end(), sid) != groups.end();
}

// The order of the steps matters: LocalSystem implies administrator, and an administrator is not a
// guest. A uid listed both as LocalSystem and as guest is therefore LocalSystem with the full set
// of groups.
Principal principal_of(const Identity& id) {
    const auto& config = machine::current_config().identity;
    // Everyone stands in as the user SID until the real one is assigned below.
    Principal p{everyone_sid(), {}, false, false, false};
    p.local_system = contains(config.local_system_uids, id.uid);
    p.administrator = id.uid == 0 || p.local_system ||
                      (config.has_admin_group && in_group(id, config.admin_group));
    p.guest = !p.administrator && contains(config.guest_uids, id.uid);
    p.user = p.local_system ? local_system_sid() : user_sid_of(id.uid);
    p.groups.push_back(everyone_sid());
    // A guest ends with Everyone and Guests. Returning here keeps it out of Users and
    // Authenticated Users, so access granted to those groups does not reach it.
    if (p.guest) {
        p.groups.push_back(guests_sid());
        return p;
    }
    if (p.administrator) p.groups.push_back(administrators_sid());
    p.groups.push_back(users_sid());
    p.groups.push_back(authenticated_sid());
    return p;
}

namespace {

// The process's own ids and id, read at the first call, again in a forked
// child (exec starts afresh) and again once the effective ids changed.
// Reading the groups costs two system calls, and every object opened asks
// for them several times.
struct OwnIds {
    std::mutex mutex;
    std::optional<Identity> ids;
    // 0 means not read yet. It is atomic and apart from the mutex, so reading the id takes no
    // lock.
    std::atomic<pid_t> pid{0};
};

// A process-wide T that a forked child starts afresh, whatever another
// thread of the parent was doing with it (the parent's copy is left to leak,
// not freed half made); the fork waits for no lock of ours.
template <class T>
T& made_again_in_a_child() {
    // `made` is static because the fork handler cannot capture anything. Each T has its own object
    // and handler, and the child's new object is built at the same address, so the pointer kept
    // here remains valid.
    static T* const object = [] {
        static T* made = new T;
        ::pthread_atfork(nullptr, nullptr, [] { new (made) T; });
        return made;
    }();
    return *object;
}

OwnIds& own_ids() { return made_again_in_a_child<OwnIds>(); }

}  // namespace

pid_t own_process_id() {
    OwnIds& own = own_ids();
    pid_t pid = own.pid.load(std::memory_order_relaxed);
    // Threads that race here store the same number, so relaxed order is enough. In a forked child
    // the value is 0 again, as `OwnIds` is built anew, and the child's own id is read.
    if (pid == 0) own.pid.store(pid = ::getpid(), std::memory_order_relaxed);
    return pid;
}

namespace {

Identity read_own_ids() {
    Identity id{::geteuid(), ::getegid(), {}, static_cast<std::uint32_t>(own_process_id())};
    // The first call asks for the number of groups, the second fetches them. If the second fails,
    // the identity is left with its primary group alone.
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(count);
        const int got = ::getgroups(count, groups.data());
        if (got > 0) id.groups.assign(groups.begin(), groups.begin() + got);
    }
    return id;
}

// A peer's groups as the account database gives them. Every pipe and
// kernel-host connection asks, and reading the database cost more than the
// rest of a greeting, so an answer serves for `peer_groups_kept` (a token,
// too, keeps the groups its logon had); the most recent
// `peer_groups_known` answers are kept.
constexpr auto peer_groups_kept = std::chrono::seconds(1);
constexpr std::size_t peer_groups_known = 64;

// A uid without an account has no groups here; its gid is still part of the identity that
// `peer_identity` builds.
std::vector<std::uint32_t> read_peer_groups(std::uint32_t uid, std::uint32_t gid) {
    const auto name = account_name(uid);
    if (!name) return {};
    int count = 64;
    std::vector<gid_t> groups(count);
    // A negative result means that 64 places were too few, and `count` then holds the number
    // needed for the second try.
    if (::getgrouplist(name->c_str(), gid, groups.data(), &count) < 0) {
        groups.resize(count);
        ::getgrouplist(name->c_str(), gid, groups.data(), &count);
    }
    // The database may grow between the two calls, leaving `count` above the size of the vector;
    // the smaller of the two keeps the copy inside it.
    return {groups.begin(), groups.begin() + std::min<int>(count, static_cast<int>(groups.size()))};
}

// Entries are keyed by uid and gid together, since the primary group is part of the list that is
// read.
struct KnownPeerGroups {
    struct Entry {
        std::uint32_t uid, gid;
        std::vector<std::uint32_t> groups;
        std::chrono::steady_clock::time_point read_at;
    };
    std::mutex mutex;
    std::vector<Entry> entries;  // oldest first
};

std::vector<std::uint32_t> peer_groups(std::uint32_t uid, std::uint32_t gid) {
    auto& known = made_again_in_a_child<KnownPeerGroups>();
    // Taken before the database is read, so the time spent reading counts towards the age of the
    // answer.
    const auto now = std::chrono::steady_clock::now();
    const auto same = [uid, gid](const KnownPeerGroups::Entry& e) { return e.uid == uid && e.gid == gid; };
    {
        // The lock ends with this block, so a slow database read does not hold up peers whose
        // answer is known. Two threads may then read the same groups at once.
        const std::lock_guard lock(known.mutex);
        const auto it = std::find_if(known.entries.begin(), known.entries.end(), same);
        if (it != known.entries.end() && now - it->read_at < peer_groups_kept) return it->groups;
    }
    std::vector<std::uint32_t> groups = read_peer_groups(uid, gid);
    const std::lock_guard lock(known.mutex);
    // Drops the outdated entries and also one for the same ids that another thread may have added
    // meanwhile, so a uid and gid pair appears once.
    std::erase_if(known.entries,
                  [&](const KnownPeerGroups::Entry& e) { return same(e) || now - e.read_at >= peer_groups_kept; });
    // If 64 entries are still fresh, the one at the front goes; new ones are added at the back.
    if (known.entries.size() == peer_groups_known) known.entries.erase(known.entries.begin());
    known.entries.push_back({uid, gid, groups, now});
    return groups;
}

}  // namespace

// The override wins over the real ids. Impersonation plays no part here; `caller_identity` adds
// it.
Identity process_identity() {
    {
        std::lock_guard lock(overrides().mutex);
        if (overrides().process) return *overrides().process;
    }
    // Kept while the effective ids stay: a process that becomes another user
    // (a child dropping to the user it serves) is that user in its own
    // checks from then on. Two cheap calls instead of the groups' reading.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    OwnIds& own = own_ids();
    std::lock_guard lock(own.mutex);
    // Changed effective ids cause a full new reading, groups included. The result is copied while
    // the lock is held, so another thread cannot replace it halfway.
    if (!own.ids || own.ids->uid != uid || own.ids->gid != gid) own.ids = read_own_ids();
    return *own.ids;
}

Identity peer_identity(std::uint32_t uid, std::uint32_t gid, std::uint32_t pid) {
    {
        std::lock_guard lock(overrides().mutex);
        if (overrides().peer) {
            // The override replaces the ids and groups, while the process id stays that of the
            // actual peer.
            Identity id = *overrides().peer;
            id.pid = pid;
            return id;
        }
    }
    return Identity{uid, gid, peer_groups(uid, gid), pid};
}

// Impersonation on this thread comes first, ahead of a process override as well.
Identity caller_identity() { return impersonated ? *impersonated : process_identity(); }

void impersonate(const Identity& identity) { impersonated = identity; }
void revert_to_self() { impersonated.reset(); }

// The earlier override is kept and put back by the destructor, so scopes can nest as long as they
// end in reverse order.
ScopedProcessIdentity::ScopedProcessIdentity(Identity identity) {
    std::lock_guard lock(overrides().mutex);
    previous_ = std::exchange(overrides().process, std::move(identity));
}
ScopedProcessIdentity::~ScopedProcessIdentity() {
    std::lock_guard lock(overrides().mutex);
    overrides().process = previous_;
}
// Works like the process scope, but for the identity that `peer_identity` gives.
ScopedPeerIdentity::ScopedPeerIdentity(Identity identity) {
    std::lock_guard lock(overrides().mutex);
    previous_ = std::exchange(overrides().peer, std::move(identity));
}
ScopedPeerIdentity::~ScopedPeerIdentity() {
    std::lock_guard lock(overrides().mutex);
    overrides().peer = previous_;
}

namespace {

// Fixed values that are not in the handle table, so a lookup finds nothing and closing one fails
// with ERROR_INVALID_HANDLE.
HANDLE process_pseudo() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
HANDLE thread_pseudo() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

BOOL hand_out_token(Identity identity, HANDLE* token) {
    // Checked before the insertion, as a handle that could not be returned would stay in the table
    // with nobody to close it.
    if (!token) return fail(ERROR_INVALID_PARAMETER);
    *token = insert_handle(std::make_shared<TokenObject>(std::move(identity)));
    return TRUE;
}

// Lays out `sids` after a header of `header` bytes holding `count` SID and
// attribute entries; returns the bytes needed.
std::size_t groups_size(std::size_t header, const std::vector<Sid>& sids) {
    // The block is the header, then the array of entries, then the SID bytes one after another.
    // With a header of 8, entries of 16 bytes and SIDs of 12 and 16 bytes the size is 8 + 32 + 28
    // = 68.
    std::size_t size = header + sids.size() * sizeof(SID_AND_ATTRIBUTES);
    for (const Sid& s : sids) size += s.bytes().size();
    return size;
}

// Needs a block of at least `groups_size` bytes for the same header and SIDs; it checks no bounds
// itself.
void fill_entries(BYTE* block, std::size_t header, const std::vector<Sid>& sids, DWORD attributes) {
    auto* entries = reinterpret_cast<SID_AND_ATTRIBUTES*>(block + header);
    BYTE* next = block + header + sids.size() * sizeof(SID_AND_ATTRIBUTES);
    for (std::size_t i = 0; i < sids.size(); ++i) {
        std::memcpy(next, sids[i].bytes().data(), sids[i].bytes().size());
        // Points into the caller's own block, so there is nothing more to free, but a copy of the
        // block elsewhere still refers to the first one.
        entries[i].Sid = next;
        entries[i].Attributes = attributes;
        next += sids[i].bytes().size();
    }
}

}  // namespace
}  // namespace win32

using namespace win32;

HANDLE GetCurrentProcess() { return process_pseudo(); }
HANDLE GetCurrentThread() { return thread_pseudo(); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(own_process_id()); }

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
    // Just the pseudo handle of the current process is accepted; no other process can be asked for
    // its token.
    if (process != process_pseudo()) return fail(ERROR_ACCESS_DENIED);
    // Gives the process's own identity even while the thread impersonates; `OpenThreadToken` gives
    // the other.
    return hand_out_token(process_identity(), token);
}

BOOL OpenThreadToken(HANDLE thread, DWORD, BOOL, HANDLE* token) {
    if (thread != thread_pseudo()) return fail(ERROR_INVALID_HANDLE);
    // Lets a caller tell a thread that is not impersonating from a bad handle, and turn to the
    // process token instead.
    if (!impersonated) return fail(ERROR_NO_TOKEN);
    return hand_out_token(*impersonated, token);
}

// Meant to be called twice: first with too small a buffer to learn the size from `returned`, then
// with enough room. `returned` is therefore required on both calls.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS which, LPVOID information,
                         DWORD length, LPDWORD returned) {
    const auto object = lookup_handle_as<TokenObject>(token);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    if (!returned) return fail(ERROR_INVALID_PARAMETER);
    const Principal p = principal_of(object->identity());
    std::vector<Sid> sids;
    std::size_t header = 0;
    switch (which) {
    // The header stays 0, as the user's entry stands at the very start of the block with its SID
    // behind it.
    case TokenUser: sids = {p.user}; break;
    case TokenGroups: sids = p.groups; header = offsetof(TOKEN_GROUPS, Groups); break;
    case TokenPrivileges:
        *returned = sizeof(DWORD);
        if (length < sizeof(DWORD) || !information) return fail(ERROR_INSUFFICIENT_BUFFER);
        // Tokens carry no privileges, so the count alone is the whole answer and one DWORD is
        // enough.
        static_cast<TOKEN_PRIVILEGES*>(information)->PrivilegeCount = 0;
        return TRUE;
    default: return fail(ERROR_INVALID_PARAMETER);
    }
    const std::size_t size = groups_size(header, sids);
    *returned = static_cast<DWORD>(size);
    // The needed size has been stored by now, so a caller that fails here knows how much to
    // allocate. Nothing is written to a short buffer.
    if (!information || length < size) return fail(ERROR_INSUFFICIENT_BUFFER);
    auto* block = static_cast<BYTE*>(information);
    if (which == TokenGroups) reinterpret_cast<TOKEN_GROUPS*>(block)->GroupCount = sids.size();
    const DWORD attributes =
        which == TokenGroups ? SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED : 0;
    fill_entries(block, header, sids, attributes);
    return TRUE;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member) {
    if (!is_member) return fail(ERROR_INVALID_PARAMETER);
    const auto wanted = checked_sid(sid);
    if (!wanted) return fail(ERROR_INVALID_SID);
    // A null token means the calling thread: its impersonated identity if there is one, else that
    // of the process.
    Identity identity = caller_identity();
    if (token) {
        const auto object = lookup_handle_as<TokenObject>(token);
        if (!object) return fail(ERROR_INVALID_HANDLE);
        identity = object->identity();
    }
    *is_member = principal_of(identity).holds(*wanted) ? TRUE : FALSE;
    return TRUE;
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
    if (!size) return fail(ERROR_INVALID_PARAMETER);
    const Identity id = caller_identity();
    std::string name;
    // A LocalSystem uid goes by this name whatever the account database calls it, matching its SID
    // and the answer of `find_account`.
    if (principal_of(id).local_system) name = "SYSTEM";
    else name = account_name(id.uid).value_or("uid" + std::to_string(id.uid));
    const std::u16string wide = utf8_to_utf16(name);
    // Counts the terminator, on success as well as on failure: "SYSTEM" needs 7.
    const DWORD needed = static_cast<DWORD>(wide.size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    copy_text(buffer, *size, wide);
    *size = needed;
    return TRUE;
}

BOOL LookupAccountNameW(LPCWSTR system, LPCWSTR account, PSID sid, LPDWORD sid_size,
                        LPWSTR domain, LPDWORD domain_size, SID_NAME_USE* use) {
    if (!account || !sid_size || !domain_size) return fail(ERROR_INVALID_PARAMETER);
    // The system name is checked before the account, so another computer gives a server error and
    // not an unknown name.
    if (!is_local_computer(system)) return fail(RPC_S_SERVER_UNAVAILABLE);
    const auto found = find_account(account);
    if (!found) return fail(ERROR_NONE_MAPPED);
    const auto sid_needed = static_cast<DWORD>(found->sid.bytes().size());
    const auto domain_needed = static_cast<DWORD>(found->domain.size() + 1);
    // Both buffers must be large enough. If one is short, both sizes are reported and neither
    // buffer is written, so a single second call can succeed.
    if (!sid || *sid_size < sid_needed || !domain || *domain_size < domain_needed) {
        *sid_size = sid_needed;
        *domain_size = domain_needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sid, found->sid.bytes().data(), sid_needed);
    // The size stored after this leaves out the terminator, unlike the size reported on failure: a
    // domain of 3 characters needs 4 and then reports 3.
    copy_text(domain, *domain_size, std::u16string_view(found->domain));
    *sid_size = sid_needed;
    *domain_size = domain_needed - 1;
    if (use) *use = found->use;
    return TRUE;
}

// Accepts whatever name it is given. The value is the low 16 bits of a hash that ignores case, so
// one name gives the same value in either case, but two names may share one.
BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR name, LUID* luid) {
    if (!name || !luid) return fail(ERROR_INVALID_PARAMETER);
    *luid = LUID{static_cast<DWORD>(hash_ignore_case(name) & 0xFFFF), 0};
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL, TOKEN_PRIVILEGES*, DWORD, TOKEN_PRIVILEGES*,
                           LPDWORD returned) {
    // The handle has to be a token, but the requested changes are not applied, as tokens hold no
    // privileges.
    if (!lookup_handle_as<TokenObject>(token)) return fail(ERROR_INVALID_HANDLE);
    if (returned) *returned = 0;
    // Callers of this function read the last error even after TRUE, to learn whether all
    // privileges were assigned, so an older error must not be left standing.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Succeeds as well when the thread was not impersonating.
BOOL RevertToSelf() {
    revert_to_self();
    return TRUE;
}
