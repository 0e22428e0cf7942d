// Security descriptors and ACLs: building them (absolute form, ACLs in the
// platform's byte layout, the system's SDDL texts), reading a caller's
// descriptor defensively, and the access check named objects and pipes use.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "security_internal.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Four bytes of header and four of mask, so the SID starts at byte 8 of an ACE.
constexpr std::size_t ace_fixed = offsetof(ACCESS_ALLOWED_ACE, SidStart);  // header + mask
constexpr BYTE inherit_only_ace = 0x8;

WORD read16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
// Copied rather than dereferenced, because an ACE inside a byte buffer may not be aligned for a
// DWORD.
DWORD read32(const BYTE* p) {
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}

struct AceView {
    BYTE type, flags;
    ACCESS_MASK mask;
    Sid sid;
};

// Walks the ACEs of a checked ACL; false when one is malformed.
template <class Visit>
bool walk_aces(std::span<const BYTE> acl, Visit&& visit) {
    if (acl.size() < sizeof(ACL)) return false;
    // The ACL states its own size in bytes 2 and 3 and its ACE count in bytes 4 and 5. The size
    // may be smaller than the buffer, and the walk then stays within the smaller one.
    const std::size_t size = read16(&acl[2]);
    if (size < sizeof(ACL) || size > acl.size()) return false;
    std::size_t at = sizeof(ACL);
    for (unsigned i = 0, count = read16(&acl[4]); i < count; ++i) {
        if (size - at < sizeof(ACE_HEADER)) return false;
        const std::size_t ace_size = read16(&acl[at + 2]);
        // `at` never passes `size`, because each ACE must fit in what is left; that keeps `size -
        // at` from wrapping. The lower bound makes every step move forward.
        if (ace_size < sizeof(ACE_HEADER) || ace_size > size - at) return false;
        const BYTE type = acl[at];
        // Other ACE types are stepped over by their size without a visit, so they neither allow
        // nor deny anything in check_access.
        if (type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE) {
            if (ace_size < ace_fixed) return false;
            const auto sid = Sid::from_bytes(acl.subspan(at + ace_fixed, ace_size - ace_fixed), false);
            if (!sid) return false;
            // Visits happen during the walk, so a malformed ACE further on returns false after
            // earlier ones were already seen. A visitor's result counts only when the walk returns
            // true.
            visit(AceView{type, acl[at + 1], read32(&acl[at + 4]), *sid});
        }
        at += ace_size;
    }
    return true;
}

// Bytes of the ACEs in use, or 0 when the ACL is malformed.
std::size_t used_size(const ACL* acl) {
    const auto* bytes = reinterpret_cast<const BYTE*>(acl);
    std::span<const BYTE> view(bytes, acl->AclSize);
    // The count starts with the ACL header, so an empty ACL gives 8 and the value 0 is free to
    // mean malformed.
    std::size_t at = sizeof(ACL);
    for (unsigned i = 0; i < acl->AceCount; ++i) {
        if (acl->AclSize - at < sizeof(ACE_HEADER)) return 0;
        const std::size_t ace_size = read16(&view[at + 2]);
        if (ace_size < sizeof(ACE_HEADER) || ace_size > acl->AclSize - at) return 0;
        at += ace_size;
    }
    return at;
}

void append_ace(std::vector<BYTE>& out, BYTE type, BYTE flags, ACCESS_MASK mask, const Sid& sid) {
    // The stated size covers header, mask and SID. The local system SID has 12 bytes, which makes
    // an ACE of 20.
    const std::size_t size = ace_fixed + sid.bytes().size();
    const std::size_t at = out.size();
    out.resize(at + size);
    out[at] = type;
    out[at + 1] = flags;
    out[at + 2] = static_cast<BYTE>(size);
    out[at + 3] = static_cast<BYTE>(size >> 8);
    std::memcpy(&out[at + 4], &mask, 4);
    std::memcpy(&out[at + ace_fixed], sid.bytes().data(), sid.bytes().size());
}

// `aces` holds finished ACEs laid end to end, and `count` must be their number. The size is stored
// in 16 bits, so the total has to stay within 0xFFFF; parse_sddl tests that before it calls. Bytes
// not set here stay zero.
std::vector<BYTE> make_acl(const std::vector<BYTE>& aces, unsigned count) {
    const std::size_t size = sizeof(ACL) + aces.size();
    std::vector<BYTE> acl(size);
    acl[0] = ACL_REVISION;
    acl[2] = static_cast<BYTE>(size);
    acl[3] = static_cast<BYTE>(size >> 8);
    acl[4] = static_cast<BYTE>(count);
    acl[5] = static_cast<BYTE>(count >> 8);
    std::copy(aces.begin(), aces.end(), acl.begin() + sizeof(ACL));
    return acl;
}

BOOL add_ace(PACL acl, DWORD revision, BYTE type, DWORD mask, PSID sid_in) {
    if (!acl || (revision != ACL_REVISION && revision != 4)) return fail(ERROR_INVALID_PARAMETER);
    const auto sid = checked_sid(sid_in);
    if (!sid) return fail(ERROR_INVALID_SID);
    const std::size_t used = used_size(acl);
    if (!used) return fail(ERROR_INVALID_PARAMETER);
    // The ACE is built aside and copied in only if it fits, so a failed call leaves the caller's
    // ACL unchanged. The count goes up last, after the bytes are in place.
    std::vector<BYTE> ace;
    append_ace(ace, type, 0, mask, *sid);
    if (ace.size() > acl->AclSize - used) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(reinterpret_cast<BYTE*>(acl) + used, ace.data(), ace.size());
    ++acl->AceCount;
    return TRUE;
}

// ---- SDDL (the DACL part)

std::optional<Sid> trustee(std::u16string_view t) {
    // The table holds functions, and only the one whose alias matches is called. Aliases are
    // matched in exact case; any other text must be a SID written out as "S-1-...".
    static const std::pair<std::u16string_view, Sid (*)()> names[] = {
        {u"SY", local_system_sid}, {u"BA", administrators_sid}, {u"BG", guests_sid},
        {u"BU", users_sid},        {u"AN", anonymous_sid},      {u"NU", network_sid},
        {u"AU", authenticated_sid}, {u"WD", everyone_sid}};
    for (const auto& [name, make] : names)
        if (name == t) return make();
    if (t.size() > 2 && (t[0] == u'S' || t[0] == u's') && t[1] == u'-') return Sid::parse(t);
    return std::nullopt;
}

bool parse_rights(std::u16string_view r, ACCESS_MASK& mask) {
    mask = 0;
    if (r.size() > 2 && r[0] == u'0' && (r[1] == u'x' || r[1] == u'X')) {
        // Two characters of prefix and eight digits fill 32 bits exactly, so the shift below never
        // pushes a digit out. "0x1F" goes 1, then 1 << 4 | 15 = 31.
        if (r.size() > 10) return false;
        for (const char16_t c : r.substr(2)) {
            const int d = c >= u'0' && c <= u'9'   ? c - u'0'
                          : c >= u'a' && c <= u'f' ? c - u'a' + 10
                          : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                   : -1;
            if (d < 0) return false;
            mask = mask << 4 | d;
        }
        return true;
    }
    // Without the prefix the text is a run of two-letter rights, such as "GRGW" for read and
    // write. An empty text is refused, unlike empty flags in parse_flags, which mean 0.
    if (r.empty() || r.size() % 2) return false;
    for (std::size_t i = 0; i < r.size(); i += 2) {
        const auto pair = r.substr(i, 2);
        if (pair == u"GA") mask |= GENERIC_ALL;
        else if (pair == u"GR") mask |= GENERIC_READ;
        else if (pair == u"GW") mask |= GENERIC_WRITE;
        else if (pair == u"GX") mask |= GENERIC_EXECUTE;
        else return false;
    }
    return true;
}

bool parse_flags(std::u16string_view f, BYTE& flags) {
    flags = 0;
    if (f.size() % 2) return false;
    for (std::size_t i = 0; i < f.size(); i += 2) {
        const auto pair = f.substr(i, 2);
        if (pair == u"OI") flags |= OBJECT_INHERIT_ACE;
        else if (pair == u"CI") flags |= CONTAINER_INHERIT_ACE;
        else if (pair == u"NP") flags |= 0x4;
        else if (pair == u"IO") flags |= inherit_only_ace;
        else return false;
    }
    return true;
}

bool parse_ace(std::u16string_view body, std::vector<BYTE>& aces) {
    std::u16string_view fields[6];
    for (int i = 0; i < 6; ++i) {
        const std::size_t semi = body.find(u';');
        // The first five fields must end in a semicolon and the sixth must not, so exactly five
        // are accepted, as in "A;;GA;;;SY".
        if ((semi == body.npos) != (i == 5)) return false;
        fields[i] = body.substr(0, semi);
        body = semi == body.npos ? std::u16string_view{} : body.substr(semi + 1);
    }
    BYTE type, flags;
    if (fields[0] == u"A") type = ACCESS_ALLOWED_ACE_TYPE;
    else if (fields[0] == u"D") type = ACCESS_DENIED_ACE_TYPE;
    else return false;
    ACCESS_MASK mask;
    const auto sid = trustee(fields[5]);
    // The two fields before the trustee must be empty. `flags` and `mask` hold usable values only
    // once both parsers have returned true.
    if (!parse_flags(fields[1], flags) || !parse_rights(fields[2], mask) || !fields[3].empty() ||
        !fields[4].empty() || !sid)
        return false;
    // Reached only when every field is good, so a bad ACE adds no bytes to `aces`.
    append_ace(aces, type, flags, mask, *sid);
    return true;
}

// nullopt: malformed; a StoredDacl that does not restrict: null DACL.
std::optional<StoredDacl> parse_sddl(std::u16string_view text) {
    if (text.substr(0, 2) != u"D:") return std::nullopt;
    text.remove_prefix(2);
    if (text == u"NO_ACCESS_CONTROL") return StoredDacl{};
    if (text.starts_with(u'P')) text.remove_prefix(1);  // protected: nothing here inherits
    std::vector<BYTE> aces;
    unsigned count = 0;
    // For a bare "D:" the loop does not run, and the result is an ACL with no ACEs that still
    // restricts: it gives nobody anything. That is the opposite of NO_ACCESS_CONTROL, which
    // restricts nothing.
    while (!text.empty()) {
        const std::size_t close = text.find(u')');
        if (text[0] != u'(' || close == text.npos) return std::nullopt;
        // The opening bracket is at 0, so `close` is at least 1 and the length cannot wrap. The
        // count rises only after an ACE has parsed, which keeps it in step with the bytes.
        if (!parse_ace(text.substr(1, close - 1), aces) || ++count > 1000) return std::nullopt;
        text.remove_prefix(close + 1);
    }
    // The ACL's size field has 16 bits, so a longer list could not state its own length.
    if (aces.size() + sizeof(ACL) > 0xFFFF) return std::nullopt;
    return StoredDacl{true, make_acl(aces, count)};
}

}  // namespace

ACCESS_MASK map_generic(ACCESS_MASK mask, const GenericMapping& m) {
    // The generic bits are removed and replaced by the object's own rights; all other bits pass
    // through.
    ACCESS_MASK out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (mask & GENERIC_READ) out |= m.read;
    if (mask & GENERIC_WRITE) out |= m.write;
    if (mask & GENERIC_EXECUTE) out |= m.execute;
    if (mask & GENERIC_ALL) out |= m.all;
    return out;
}

bool acl_is_valid(std::span<const BYTE> bytes) {
    return walk_aces(bytes, [](const AceView&) {});
}

// There are three outcomes. No descriptor gives nullopt with ERROR_SUCCESS, so the caller can
// choose a default; a malformed one gives nullopt with an error; otherwise a StoredDacl comes
// back. An empty optional alone therefore does not mean failure.
std::optional<StoredDacl> dacl_of(const void* descriptor, DWORD& error) {
    error = ERROR_SUCCESS;
    if (!descriptor) return std::nullopt;
    const auto* p = static_cast<const BYTE*>(descriptor);
    const WORD control = read16(p + 2);
    if (p[0] != SECURITY_DESCRIPTOR_REVISION) return error = ERROR_INVALID_PARAMETER, std::nullopt;
    // A descriptor without a DACL, like one with a null DACL further down, restricts nothing.
    if (!(control & SE_DACL_PRESENT)) return StoredDacl{};
    const BYTE* acl = nullptr;
    if (control & SE_SELF_RELATIVE) {
        // In the self-relative form the DACL is an offset from the start of the descriptor, with 0
        // for null; in the absolute form it is a pointer.
        const DWORD offset = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor)->Dacl;
        acl = offset ? p + offset : nullptr;
    } else {
        acl = reinterpret_cast<const BYTE*>(static_cast<const SECURITY_DESCRIPTOR*>(descriptor)->Dacl);
    }
    if (!acl) return StoredDacl{};
    const std::span<const BYTE> bytes(acl, read16(acl + 2));
    if (!acl_is_valid(bytes)) return error = ERROR_INVALID_PARAMETER, std::nullopt;
    // The bytes are copied, so the caller may change or free its descriptor afterwards.
    return StoredDacl{true, std::vector<BYTE>(bytes.begin(), bytes.end())};
}

bool check_access(const StoredDacl& dacl, const Principal& principal, ACCESS_MASK desired,
                  const GenericMapping& mapping, ACCESS_MASK& granted) {
    const bool maximum = desired & MAXIMUM_ALLOWED;
    // MAXIMUM_ALLOWED is a way of asking, not a right, so it is taken out before the mapping.
    const ACCESS_MASK want = map_generic(desired & ~MAXIMUM_ALLOWED, mapping);
    if (!dacl.restricts) {
        granted = maximum ? (want | mapping.all) : want;
        return true;
    }
    ACCESS_MASK allowed = 0, denied = 0;
    const bool ok = walk_aces(dacl.acl, [&](const AceView& ace) {
        // An inherit-only ACE is meant for child objects and says nothing about this one.
        if ((ace.flags & inherit_only_ace) || !principal.holds(ace.sid)) return;
        // ACE and request go through the same mapping, so both are compared in the object's own
        // rights.
        const ACCESS_MASK m = map_generic(ace.mask, mapping);
        // The first ACE to name a bit decides it, so order matters. Deny 0x2 followed by allow 0x3
        // leaves 0x1 allowed; with allow 0x3 first, the later deny takes nothing away.
        if (ace.type == ACCESS_ALLOWED_ACE_TYPE) allowed |= m & ~denied;
        else denied |= m & ~allowed;
    });
    // Set even when access is then refused, so callers must go by the return value. For a maximum
    // request it is everything the DACL allows.
    granted = maximum ? (allowed | want) : want;
    if (!ok || (want & ~allowed)) return false;
    // Asking for nothing (or for the most) is granted only to a caller the
    // DACL gives something: an empty request is no way round a DACL that
    // shuts the caller out.
    return (want && !maximum) || allowed != 0;
}

StoredDacl default_dacl(const Sid& owner, ACCESS_MASK others) {
    std::vector<BYTE> aces;
    append_ace(aces, ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, local_system_sid());
    append_ace(aces, ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, administrators_sid());
    append_ace(aces, ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, owner);
    unsigned count = 3;
    // With no rights for others there is no ACE for everyone at all; the count has to rise
    // together with the append.
    if (others) append_ace(aces, ACCESS_ALLOWED_ACE_TYPE, 0, others, everyone_sid()), ++count;
    return StoredDacl{true, make_acl(aces, count)};
}

}  // namespace win32

using namespace win32;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (!descriptor || revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_PARAMETER);
    *static_cast<SECURITY_DESCRIPTOR*>(descriptor) = SECURITY_DESCRIPTOR{1, 0, 0, {}, {}, {}, {}};
    return TRUE;
}

// Only the pointer is stored, so the ACL must outlive the descriptor's use. The last argument is
// ignored. A self-relative descriptor is refused because its fields are offsets and cannot hold a
// pointer.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION || (sd->Control & SE_SELF_RELATIVE))
        return fail(ERROR_INVALID_PARAMETER);
    sd->Control = present ? (sd->Control | SE_DACL_PRESENT) : (sd->Control & ~SE_DACL_PRESENT);
    // Present with a null ACL is a valid state, which dacl_of reads as no restriction.
    sd->Dacl = present ? dacl : nullptr;
    return TRUE;
}

// The length has to fit the 16-bit size field and is rounded down to a multiple of 4: 103 bytes
// give an ACL of 100. The ACL starts with no ACEs, which grants nothing until some are added.
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    if (!acl || length < sizeof(ACL) || length > 0xFFFF || (revision != ACL_REVISION && revision != 4))
        return fail(ERROR_INVALID_PARAMETER);
    *acl = ACL{static_cast<BYTE>(revision), 0, static_cast<WORD>(length & ~3u), 0, 0};
    return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
    return add_ace(acl, revision, ACCESS_ALLOWED_ACE_TYPE, mask, sid);
}

// The ACE goes to the end of the list like an allowing one. For check_access to let it win, it has
// to be added before the ACEs that allow the same rights.
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
    return add_ace(acl, revision, ACCESS_DENIED_ACE_TYPE, mask, sid);
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          PULONG size) {
    if (!text || !descriptor || revision != SDDL_REVISION_1) return fail(ERROR_INVALID_PARAMETER);
    const auto dacl = parse_sddl(std::u16string_view(text, text_length(text, 65536)));
    if (!dacl) return fail(ERROR_INVALID_PARAMETER);
    // Header and ACL share one block, with the ACL directly after the header, so the caller has a
    // single pointer to release.
    const std::size_t total = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + dacl->acl.size();
    // Zeroed memory leaves the offsets that are not set below at 0, which means absent.
    auto* block = static_cast<BYTE*>(std::calloc(1, total));
    if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
    auto* header = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(block);
    header->Revision = SECURITY_DESCRIPTOR_REVISION;
    header->Control = SE_DACL_PRESENT | SE_SELF_RELATIVE;
    // For a null DACL the present bit stays set and the offset is 0, which dacl_of reads back as
    // no restriction. The ACL is then empty and nothing is copied.
    header->Dacl = dacl->restricts ? sizeof(SECURITY_DESCRIPTOR_RELATIVE) : 0;
    if (!dacl->acl.empty())
        std::memcpy(block + sizeof(SECURITY_DESCRIPTOR_RELATIVE), dacl->acl.data(), dacl->acl.size());
    *descriptor = block;
    if (size) *size = static_cast<ULONG>(total);
    return TRUE;
}
