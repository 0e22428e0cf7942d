// The SID holder. Binary SIDs are only ever taken with the length of the
// bytes behind them: they come from pipe payloads, datastore attributes and
// user records, and a count byte alone would let a short SID be over-read.

#include "vxlx/sid.h"

#include <cstring>
#include <memory>

#include "util/byte_buffer.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/handles.h"

namespace {

constexpr std::size_t sid_header_size = 8;
constexpr std::size_t token_block_size = 16384;

struct LocalDeleter {
    void operator()(void* block) const { LocalFree(block); }
};

// The last error as a code to throw; never 0, which would read as success.
[[noreturn]] void throw_last_error() {
    const DWORD error = GetLastError();
    VXLX_throw(error != 0 ? error : VXLX_ERROR_INVALID_SID);
}

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Exactly one valid SID, copied; else 0xE0800004.
std::vector<BYTE> checked_copy(const void* sid, std::size_t length) {
    if (!VXLX_sid::is_valid_sid(sid, length)) VXLX_throw(VXLX_ERROR_INVALID_SID);
    const auto* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + length);
}

std::u16string rendered(std::vector<BYTE>& sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid.data(), &text)) throw_last_error();
    const std::unique_ptr<WCHAR, LocalDeleter> owned(text);
    return std::u16string(text);
}

std::vector<BYTE> parsed(const WCHAR* text) {
    PSID sid = nullptr;
    if (!text || !ConvertStringSidToSidW(text, &sid)) VXLX_throw(VXLX_ERROR_INVALID_SID);
    const std::unique_ptr<void, LocalDeleter> owned(sid);
    const auto* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// The bytes of the SID a TOKEN_USER in a block of `size` bytes points to,
// when they lie whole inside the block.
std::span<const BYTE> token_user_sid(const TOKEN_USER* user, std::size_t size) {
    if (!user || size < sizeof(TOKEN_USER)) VXLX_throw(VXLX_ERROR_INVALID_SID);
    const auto start = reinterpret_cast<std::uintptr_t>(user);
    const auto sid = reinterpret_cast<std::uintptr_t>(user->User.Sid);
    if (sid < start || sid - start > size - sid_header_size) VXLX_throw(VXLX_ERROR_INVALID_SID);
    const std::size_t available = size - (sid - start);
    const auto* bytes = static_cast<const BYTE*>(user->User.Sid);
    const std::size_t length = sid_header_size + 4u * bytes[1];
    if (length > available) VXLX_throw(VXLX_ERROR_INVALID_SID);
    return {bytes, length};
}

}  // namespace

VXLX_sid::VXLX_sid(const void* sid, std::size_t length) { set_sid(sid, length); }

VXLX_sid::VXLX_sid(const WCHAR* text) { set_string_sid(text); }

VXLX_sid::VXLX_sid(const TOKEN_USER* user, std::size_t size) {
    const auto sid = token_user_sid(user, size);
    set_sid(sid.data(), sid.size());
}

bool VXLX_sid::is_valid_sid(const void* sid, std::size_t length) noexcept {
    if (!sid || length < sid_header_size) return false;
    const auto* bytes = static_cast<const BYTE*>(sid);
    if (bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES) return false;
    if (length != sid_header_size + 4u * bytes[1]) return false;
    // Safe now: the count the platform reads agrees with the bytes we have.
    return IsValidSid(const_cast<void*>(sid)) != FALSE;
}

// The new forms are made aside and only then replace the old ones, so a
// source that lies inside this holder stays readable; any failure empties it.
void VXLX_sid::set_sid(const void* sid, std::size_t length) {
    VXLX_trace_scope scope("VXLX_sid::set_sid");
    try {
        std::vector<BYTE> copy = checked_copy(sid, length);
        std::u16string text = rendered(copy);
        sid_ = std::move(copy);
        text_ = std::move(text);
    } catch (...) {
        free_sid();
        throw;
    }
}

void VXLX_sid::set_string_sid(const WCHAR* text) {
    VXLX_trace_scope scope("VXLX_sid::set_string_sid");
    try {
        std::vector<BYTE> copy = parsed(text);
        std::u16string kept(text);
        sid_ = std::move(copy);
        text_ = std::move(kept);
    } catch (...) {
        free_sid();
        throw;
    }
}

void VXLX_sid::set_process_user_sid() {
    VXLX_trace_scope scope("VXLX_sid::set_process_user_sid");
    try {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw_last_error();
        const OwnedHandle owned(token);
        // u64 cells: the record holds a pointer and must be aligned for it.
        std::vector<std::uint64_t> block(token_block_size / sizeof(std::uint64_t));
        DWORD returned = 0;
        if (!GetTokenInformation(token, TokenUser, block.data(), token_block_size, &returned))
            throw_last_error();
        const auto sid = token_user_sid(reinterpret_cast<const TOKEN_USER*>(block.data()), returned);
        set_sid(sid.data(), sid.size());
    } catch (...) {
        free_sid();
        throw;
    }
}

PSID VXLX_sid::get_sid() const {
    if (sid_.empty()) VXLX_throw(VXLX_ERROR_INVALID_SID);
    return const_cast<BYTE*>(sid_.data());
}

DWORD VXLX_sid::get_sid_length() const {
    if (sid_.empty()) VXLX_throw(VXLX_ERROR_INVALID_SID);
    return static_cast<DWORD>(sid_.size());
}

const WCHAR* VXLX_sid::get_string_sid() const {
    if (sid_.empty()) VXLX_throw(VXLX_ERROR_INVALID_SID);
    return text_.c_str();
}

bool VXLX_sid::sid_equals(const VXLX_sid& other) const {
    return EqualSid(get_sid(), other.get_sid()) != FALSE;
}

void VXLX_sid::free_sid() noexcept {
    sid_.clear();
    text_.clear();
}

void VXLX_sid::write_sid(VXLX_byte_buffer& buffer) const {
    VXLX_trace_scope scope("VXLX_sid::write_sid");
    const DWORD length = get_sid_length();
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    buffer.append(prefix, sizeof prefix);
    buffer.append(sid_.data(), sid_.size());
}

void VXLX_sid::read_sid(std::span<const std::uint8_t> payload, std::size_t& cursor) {
    VXLX_trace_scope scope("VXLX_sid::read_sid");
    free_sid();
    // All in size_t: a length near 4 GiB must not wrap a sum back into range.
    if (cursor > payload.size() || payload.size() - cursor < 4) VXLX_throw(VXLX_ERROR_SID_PAYLOAD_SHORT);
    const std::uint8_t* field = payload.data() + cursor;
    const std::size_t length = std::size_t(field[0]) | std::size_t(field[1]) << 8 |
                               std::size_t(field[2]) << 16 | std::size_t(field[3]) << 24;
    if (length > payload.size() - cursor - 4) VXLX_throw(VXLX_ERROR_SID_PAYLOAD_SHORT);
    set_sid(field + 4, length);
    cursor += 4 + length;
}
