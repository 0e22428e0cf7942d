// SIDs: the binary codec, the text form, the well-known SIDs and the Win32
// SID calls over them. Every binary SID from a caller is checked against its
// own sub-authority count before anything reads it.

#include <cstdlib>
#include <cstring>

#include "win32/errors.h"
#include "win32/identity.h"
#include "security_internal.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Binary layout: one revision byte, one count byte, six authority bytes, then four bytes for each
// sub-authority. A SID with two sub-authorities is 8 + 4 * 2 = 16 bytes long.
constexpr std::size_t header_size = 8;
constexpr std::uint64_t max_authority = (std::uint64_t(1) << 48) - 1;

// Reads decimal, or hex after 0x, and refuses anything above `limit`. The limit must be at least
// 15, the largest digit, or the subtraction in the range check would wrap.
bool parse_number(std::u16string_view part, std::uint64_t limit, std::uint64_t& value) {
    int base = 10;
    if (part.size() > 2 && part[0] == u'0' && (part[1] == u'x' || part[1] == u'X')) {
        base = 16;
        part.remove_prefix(2);
    }
    // Empty parts come from doubled or trailing dashes and are refused here, since split_dashes
    // keeps them.
    if (part.empty() || part.size() > 20) return false;
    value = 0;
    for (const char16_t c : part) {
        unsigned digit;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
        else return false;
        // Tested before multiplying, so the value cannot overflow. With limit 255, "256" reaches
        // value 25 and digit 6: (255 - 6) / 10 is 24, so it is refused, while "255" gives 25 and
        // passes.
        if (value > (limit - digit) / base) return false;
        value = value * base + digit;
    }
    return true;
}

std::vector<std::u16string_view> split_dashes(std::u16string_view text) {
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last part is pushed too. "S-1-" gives "S", "1" and an
    // empty part.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u'-') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

const BYTE* sid_bytes(PSID sid) { return static_cast<const BYTE*>(sid); }

// A caller's PSID carries no length: trust its count, as the platform does,
// but never more than the largest SID.
std::optional<Sid> sid_of(PSID sid) {
    if (!sid) return std::nullopt;
    const BYTE* p = sid_bytes(sid);
    // The count must be checked before it sizes the span below, because it alone decides how far
    // the caller's memory is read.
    if (p[0] != SID_REVISION || p[1] > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
    return Sid::from_bytes({p, header_size + 4u * p[1]});
}

}  // namespace

// Needs S, a revision and an authority; sub-authorities may be absent. "S-1-5-32-544" splits into
// five parts and becomes authority 5 with {32, 544}.
std::optional<Sid> Sid::parse(std::u16string_view text) {
    const auto parts = split_dashes(text);
    if (parts.size() < 3 || parts.size() > 3 + SID_MAX_SUB_AUTHORITIES) return std::nullopt;
    if (parts[0] != u"S" && parts[0] != u"s") return std::nullopt;
    std::uint64_t revision = 0, authority = 0;
    if (!parse_number(parts[1], 255, revision) || revision != SID_REVISION) return std::nullopt;
    if (!parse_number(parts[2], max_authority, authority)) return std::nullopt;
    std::vector<DWORD> subs;
    for (std::size_t i = 3; i < parts.size(); ++i) {
        std::uint64_t value = 0;
        if (!parse_number(parts[i], 0xFFFFFFFFu, value)) return std::nullopt;
        subs.push_back(static_cast<DWORD>(value));
    }
    return make(authority, subs);
}

// Copies just the length that the count byte calls for. With a count of 2 that is 16 bytes: a
// 20-byte buffer is accepted with its tail ignored, unless `exact` is set.
std::optional<Sid> Sid::from_bytes(std::span<const BYTE> bytes, bool exact) {
    if (bytes.size() < header_size) return std::nullopt;
    if (bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
    const std::size_t length = header_size + 4u * bytes[1];
    if (bytes.size() < length || (exact && bytes.size() != length)) return std::nullopt;
    return Sid(std::vector<BYTE>(bytes.begin(), bytes.begin() + length));
}

// Checks nothing itself: callers keep the authority within 48 bits and the sub-authorities within
// the SID maximum, as the count is stored in a single byte.
Sid Sid::make(std::uint64_t authority, std::span<const DWORD> subs) {
    std::vector<BYTE> b(header_size + 4 * subs.size());
    b[0] = SID_REVISION;
    b[1] = static_cast<BYTE>(subs.size());
    // The authority is stored high byte first, so 5 becomes 00 00 00 00 00 05.
    for (int i = 0; i < 6; ++i) b[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    // Sub-authorities go the other way, low byte first: 544 (0x220) becomes 20 02 00 00.
    for (std::size_t i = 0; i < subs.size(); ++i)
        for (int k = 0; k < 4; ++k) b[header_size + 4 * i + k] = static_cast<BYTE>(subs[i] >> (8 * k));
    return Sid(std::move(b));
}

std::u16string Sid::text() const {
    std::uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | bytes_[2 + i];
    std::string out = "S-1-";
    // An authority that needs more than 32 bits is written as twelve hex digits, a form
    // parse_number reads back through its 0x prefix.
    if (authority >> 32) {
        char hex[20];
        std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
        out += hex;
    } else {
        out += std::to_string(authority);
    }
    for (std::size_t i = 0; i < bytes_[1]; ++i) {
        DWORD v = 0;
        // Copied rather than cast, since the byte buffer is not typed as DWORDs. The result
        // matches what make wrote on a little-endian host.
        std::memcpy(&v, &bytes_[header_size + 4 * i], 4);
        out += "-" + std::to_string(v);
    }
    return utf8_to_utf16(out);
}

namespace {
// The list's storage lives until the call ends, which is enough because make copies the values
// into its own bytes.
Sid nt(std::initializer_list<DWORD> subs) { return Sid::make(5, std::span(subs.begin(), subs.size())); }
}  // namespace

Sid local_system_sid() { return nt({18}); }
// Two sub-authorities, 32 and then 544, so the text form is S-1-5-32-544.
Sid administrators_sid() { return nt({32, 544}); }
Sid users_sid() { return nt({32, 545}); }
Sid guests_sid() { return nt({32, 546}); }
Sid authenticated_sid() { return nt({11}); }
Sid anonymous_sid() { return nt({7}); }
Sid network_sid() { return nt({2}); }
Sid everyone_sid() {
    // A named local gives the span an address to point at while make copies from it.
    const DWORD world = SECURITY_WORLD_RID;
    return Sid::make(1, std::span(&world, 1));
}

// Hands out a copy in a block LocalFree and FreeSid can release.
PSID copy_out(const Sid& sid) {
    // Null means the allocation failed; the calls below turn that into ERROR_NOT_ENOUGH_MEMORY.
    // Otherwise the caller owns the block.
    void* block = std::malloc(sid.bytes().size());
    if (block) std::memcpy(block, sid.bytes().data(), sid.bytes().size());
    return block;
}

std::optional<Sid> checked_sid(PSID sid) { return sid_of(sid); }

}  // namespace win32

using namespace win32;

BOOL IsValidSid(PSID sid) { return sid_of(sid) ? TRUE : FALSE; }

// Returns 0 for a SID that fails the check and leaves the last error as it was.
DWORD GetLengthSid(PSID sid) {
    const auto s = sid_of(sid);
    return s ? static_cast<DWORD>(s->bytes().size()) : 0;
}

BOOL CopySid(DWORD length, PSID destination, PSID source) {
    const auto s = sid_of(source);
    if (!s) return fail(ERROR_INVALID_SID);
    // A null destination is reported like a short one. The source is validated first, so its size
    // is known here.
    if (!destination || length < s->bytes().size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(destination, s->bytes().data(), s->bytes().size());
    return TRUE;
}

// A SID that fails the check equals nothing, not even itself. The last error is cleared in either
// case, so FALSE brings no error code.
BOOL EqualSid(PSID a, PSID b) {
    const auto x = sid_of(a), y = sid_of(b);
    SetLastError(ERROR_SUCCESS);
    return x && y && *x == *y ? TRUE : FALSE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6,
                              DWORD s7, PSID* sid) {
    // Eight is the number of sub-authority parameters; those past `count` are ignored.
    if (!authority || !sid || count > 8) return fail(ERROR_INVALID_PARAMETER);
    std::uint64_t value = 0;
    for (const BYTE b : authority->Value) value = (value << 8) | b;
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    *sid = copy_out(Sid::make(value, std::span(subs, count)));
    return *sid ? TRUE : fail(ERROR_NOT_ENOUGH_MEMORY);
}

// Matches the malloc in copy_out. A null SID is harmless, and the null result means success.
PVOID FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
    const auto s = sid_of(sid);
    // An invalid SID is reported ahead of a null output pointer.
    if (!s || !text) return fail(s ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID);
    const std::u16string t = s->text();
    // One extra unit holds the terminator. The caller owns the block, and `*text` is written only
    // once the copy is complete.
    auto* out = static_cast<WCHAR*>(std::malloc((t.size() + 1) * sizeof(WCHAR)));
    if (!out) return fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(out, t.c_str(), (t.size() + 1) * sizeof(WCHAR));
    *text = out;
    return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
    if (!text || !sid) return fail(ERROR_INVALID_PARAMETER);
    // A text that does not end within the limit is refused whole: parsing
    // only its first part could read it as another, valid SID.
    constexpr std::size_t limit = 256;
    // Counting to one past the limit tells a text of exactly 256 units, which is accepted, from a
    // longer one without scanning further.
    const std::size_t length = text_length(text, limit + 1);
    if (length > limit) return fail(ERROR_INVALID_SID);
    const auto s = Sid::parse(std::u16string_view(text, length));
    if (!s) return fail(ERROR_INVALID_SID);
    *sid = copy_out(*s);
    return *sid ? TRUE : fail(ERROR_NOT_ENOUGH_MEMORY);
}
