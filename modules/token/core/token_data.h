#pragma once
// The multi-factor token's per-user record: the fixed 2,596-byte part with
// its two variable parts behind it (the key container, then the logon
// payload), its little-endian stored form, and the bits and codes it uses.
// The property and factor bits of vxlx/token.h stay the public ones; the
// rest are the module's own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "vxlx/auth_data.h"
#include "vxlx/secure.h"
#include "vxlx/token.h"
#include "win32/types.h"

// Offsets of the stored form. Each follows from the one before it.
namespace token_data_offset {
inline constexpr std::size_t version = 0;
inline constexpr std::size_t token_type = 2;
inline constexpr std::size_t user_id = 6;
inline constexpr std::size_t enrol_time = 10;
inline constexpr std::size_t last_logon_time = 14;
inline constexpr std::size_t reserved_18 = 18;
inline constexpr std::size_t reserved_22 = 22;
inline constexpr std::size_t algorithm_id = 26;
inline constexpr std::size_t constant_30 = 30;
inline constexpr std::size_t constant_34 = 34;
inline constexpr std::size_t state = 38;
inline constexpr std::size_t reserved_42 = 42;
inline constexpr std::size_t key_record = 58;
inline constexpr std::size_t properties = 238;
inline constexpr std::size_t factors_tried = 242;
inline constexpr std::size_t factors_passed = 246;
inline constexpr std::size_t part1_pointer = 250;
inline constexpr std::size_t part1_length = 254;
inline constexpr std::size_t part2_pointer = 258;
inline constexpr std::size_t part2_length = 262;
inline constexpr std::size_t wrapped_key_length = 266;
inline constexpr std::size_t wrapped_key = 270;
inline constexpr std::size_t bound_secret_length = 1294;
inline constexpr std::size_t bound_secret = 1298;
inline constexpr std::size_t unlock_secret = 2322;
inline constexpr std::size_t unlock_secret_length = 2450;
inline constexpr std::size_t sealed = 2452;
inline constexpr std::size_t reserved_2453 = 2453;
inline constexpr std::size_t end = 2596;
}  // namespace token_data_offset

namespace token_data_offset {
static_assert(token_type == version + 2 && user_id == token_type + 4);
static_assert(enrol_time == user_id + 4 && last_logon_time == enrol_time + 4);
static_assert(reserved_18 == last_logon_time + 4 && reserved_22 == reserved_18 + 4);
static_assert(algorithm_id == reserved_22 + 4 && constant_30 == algorithm_id + 4);
static_assert(constant_34 == constant_30 + 4 && state == constant_34 + 4);
static_assert(reserved_42 == state + 4 && key_record == reserved_42 + 16);
static_assert(properties == key_record + 180 && factors_tried == properties + 4);
static_assert(factors_passed == factors_tried + 4 && part1_pointer == factors_passed + 4);
static_assert(part1_length == part1_pointer + 4 && part2_pointer == part1_length + 4);
static_assert(part2_length == part2_pointer + 4 && wrapped_key_length == part2_length + 4);
static_assert(wrapped_key == wrapped_key_length + 4 && bound_secret_length == wrapped_key + 1024);
static_assert(bound_secret == bound_secret_length + 4 && unlock_secret == bound_secret + 1024);
static_assert(unlock_secret_length == unlock_secret + 128 && sealed == unlock_secret_length + 2);
static_assert(reserved_2453 == sealed + 1 && end == reserved_2453 + 143);
}  // namespace token_data_offset

inline constexpr std::uint32_t VXLX_TOKEN_DATA_SIZE = token_data_offset::end;
inline constexpr std::uint16_t VXLX_TOKEN_DATA_VERSION = 0x0101;
inline constexpr std::uint32_t VXLX_TOKEN_BLOB_SIZE = 1024;         // wrapped key, bound secret
inline constexpr std::uint32_t VXLX_TOKEN_UNLOCK_SECRET_SIZE = 128;
inline constexpr std::uint32_t VXLX_TOKEN_CONSTANT_30 = 16;
inline constexpr std::uint32_t VXLX_TOKEN_CONSTANT_34 = 2000;

// State (offset 38).
inline constexpr DWORD VXLX_TOKEN_STATE_HOST_KEY = 1;  // unlock secret under a host key
inline constexpr DWORD VXLX_TOKEN_STATE_TPM = 2;       // unlock secret bound to the TPM key
inline constexpr DWORD VXLX_TOKEN_STATE_LOCKED = 3;    // refused

// Property flags (offset 238), beside VXTOK_PROP_TPM_PROTECTION (0x1).
inline constexpr DWORD VXLX_TOKEN_PROP_PASSWORD = 0x2;
inline constexpr DWORD VXLX_TOKEN_PROP_CARD = 0x4;
inline constexpr DWORD VXLX_TOKEN_PROP_THIRD_FACTOR = 0x8;
inline constexpr DWORD VXLX_TOKEN_PROP_ALL_REQUIRED = 0x40;
inline constexpr DWORD VXLX_TOKEN_PROP_PASSWORD_REQUIRED = 0x1000;
inline constexpr DWORD VXLX_TOKEN_PROP_CARD_REQUIRED = 0x2000;
inline constexpr DWORD VXLX_TOKEN_PROP_THIRD_REQUIRED = 0x4000;
// Kept for the caller (set through 1003, reported through 1002).
inline constexpr DWORD VXLX_TOKEN_PROP_CALLER_BITS = 0x80 | 0x100 | 0x200 | 0x400 | 0x8000;

// Factor bits (offsets 242 and 246).
inline constexpr DWORD VXLX_TOKEN_FACTOR_PASSWORD = 0x3;
inline constexpr DWORD VXLX_TOKEN_FACTOR_CARD = 0x4;
inline constexpr DWORD VXLX_TOKEN_FACTOR_THIRD = 0x8;
inline constexpr DWORD VXLX_TOKEN_FACTOR_MARKER = 0x20;

// Codes of the record's operations.
inline constexpr DWORD VXLX_ERROR_TOKEN_DATA_DAMAGED = 0xE0010003;  // header or lengths
inline constexpr DWORD VXLX_ERROR_TOKEN_DATA_STATE = 0xE0010004;    // state neither 1 nor 2
inline constexpr DWORD VXLX_ERROR_TOKEN_LOCKED = 0xE0010005;        // state 3
inline constexpr DWORD VXLX_ERROR_TOKEN_OTHER_USER = 0xE0010022;
inline constexpr DWORD VXLX_ERROR_TOKEN_NOT_SEALED = 0xE080000C;    // save of a plain secret

// The fixed fields, decoded. The pointer fields of the stored form have no
// counterpart: they are written as 0 and never read.
struct VXLX_token_fields {
    std::uint16_t version;
    std::uint32_t token_type;
    std::uint32_t user_id;
    std::uint32_t enrol_time;        // seconds since 1992 (util/date_time.h)
    std::uint32_t last_logon_time;
    std::uint32_t reserved_18;
    std::uint32_t reserved_22;
    std::uint32_t algorithm_id;
    std::uint32_t constant_30;
    std::uint32_t constant_34;
    std::uint32_t state;
    std::uint8_t reserved_42[16];
    std::uint8_t key_record[VXTOK_AUTH_RECORD_SIZE];  // protected; tag in the last 16 bytes
    std::uint32_t properties;
    std::uint32_t factors_tried;
    std::uint32_t factors_passed;
    std::uint32_t wrapped_key_length;
    std::uint8_t wrapped_key[VXLX_TOKEN_BLOB_SIZE];
    std::uint32_t bound_secret_length;
    std::uint8_t bound_secret[VXLX_TOKEN_BLOB_SIZE];
    std::uint8_t unlock_secret[VXLX_TOKEN_UNLOCK_SECRET_SIZE];
    std::uint16_t unlock_secret_length;
    std::uint8_t sealed;
    // Carried as stored; byte 0 (offset 2453) is the "part 2 protected" flag.
    std::uint8_t reserved_2453[VXLX_TOKEN_DATA_SIZE - token_data_offset::reserved_2453];
};
static_assert(std::is_trivially_copyable_v<VXLX_token_fields>);

// The record with its two parts, which it owns. Every release of a part, and
// clear(), cleanses the bytes. Not thread-safe.
class VXLX_token_data : public VXLX_token_fields {
public:
    VXLX_token_data() noexcept;
    VXLX_token_data(const VXLX_token_data&) = delete;
    VXLX_token_data& operator=(const VXLX_token_data&) = delete;
    ~VXLX_token_data();

    // Zeroes every field (the sealed flag included) and releases both parts.
    void clear() noexcept;

    std::span<const std::uint8_t> part1() const noexcept { return part1_; }
    std::span<const std::uint8_t> part2() const noexcept { return part2_; }
    // Replace a part with a copy of `bytes` (empty leaves no part); the old
    // part is released first. Out of memory throws 0xE0000001. A new part 2
    // is plain: its protected flag is cleared.
    void set_part1(std::span<const std::uint8_t> bytes);
    void set_part2(std::span<const std::uint8_t> bytes);
    // Part 2 as loaded is encrypted under the user's key record (byte 2453).
    bool payload_protected() const noexcept { return reserved_2453[0] != 0; }

    // The stored form: fixed part, part 1, part 2; pointer fields 0. Throws
    // 0xE0010003 when the whole would not fit a u32 length.
    vxlx::SecureBytes encode() const;
    // Reads a stored form, checking every length against `stored` and the
    // areas it names before anything is taken: shorter than the fixed part,
    // parts past the end, a wrapped key or bound secret above 1,024 bytes or
    // an unlock secret above 128 throw 0xE0010003 and leave this record as it
    // was. Bytes behind part 2 are ignored.
    void decode(std::span<const std::uint8_t> stored);

    // The header, state and owner tests of a loaded record; a user id of 0
    // skips the owner test. Throws 0xE0010003, 0xE0010005, 0xE0010004 or
    // 0xE0010022.
    void check(DWORD user_id) const;

private:
    static void set_part(vxlx::SecureBytes& part, std::span<const std::uint8_t> bytes);

    vxlx::SecureBytes part1_;
    vxlx::SecureBytes part2_;
};
