// The record's stored form. Lengths come from outside (the user's datastore
// attribute, or a record a caller damaged), so the reader checks every one,
// in 64-bit sums, before it copies a byte.

#include "core/token_data.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "vxlx/error.h"

namespace {

namespace at = token_data_offset;

// Turns the token record into its stored bytes and back, and tests a loaded record before use. Two
// small helpers place and read little-endian integers at fixed offsets, so the layout does not
// depend on the compiler's padding or the machine's byte order. Encoding writes the fixed part and
// appends the two variable parts; decoding checks all lengths first, then copies. The header,
// state and owner tests are a separate step that the caller runs after decoding.
class Writer {
public:
    explicit Writer(std::uint8_t* out) : out_(out) {}
    void u16(std::size_t offset, std::uint16_t value) const {
        for (int i = 0; i < 2; ++i) out_[offset + i] = std::uint8_t(value >> (8 * i));
    }
    void u32(std::size_t offset, std::uint32_t value) const {
        for (int i = 0; i < 4; ++i) out_[offset + i] = std::uint8_t(value >> (8 * i));
    }
    void bytes(std::size_t offset, const void* data, std::size_t size) const {
        std::memcpy(out_ + offset, data, size);
    }

private:
    std::uint8_t* out_;
};

// Reads without any bounds check of its own, so the caller must make sure that the fixed part is
// there before using it.
class Reader {
public:
    explicit Reader(const std::uint8_t* in) : in_(in) {}
    std::uint16_t u16(std::size_t offset) const {
        return std::uint16_t(in_[offset] | in_[offset + 1] << 8);
    }
    std::uint32_t u32(std::size_t offset) const {
        std::uint32_t value = 0;
        // Starts at the highest byte and shifts it up: 28 00 00 00 gives 40, the reverse of what
        // the writer stores.
        for (int i = 3; i >= 0; --i) value = value << 8 | in_[offset + i];
        return value;
    }
    void bytes(std::size_t offset, void* data, std::size_t size) const {
        std::memcpy(data, in_ + offset, size);
    }

private:
    const std::uint8_t* in_;
};

[[noreturn]] void damaged() { VXLX_throw(VXLX_ERROR_TOKEN_DATA_DAMAGED); }

}  // namespace

VXLX_token_data::VXLX_token_data() noexcept : VXLX_token_fields{} {}

VXLX_token_data::~VXLX_token_data() { clear(); }

void VXLX_token_data::clear() noexcept {
    // Only the plain fields are wiped as raw memory. The parts are objects that own buffers, and
    // zeroing those would lose the buffers, so they are released below by swapping with an empty
    // one.
    vxlx::secure_zero(static_cast<VXLX_token_fields*>(this), sizeof(VXLX_token_fields));
    vxlx::SecureBytes().swap(part1_);
    vxlx::SecureBytes().swap(part2_);
}

void VXLX_token_data::set_part(vxlx::SecureBytes& part, std::span<const std::uint8_t> bytes) {
    // The old buffer goes before the new copy is made, so `bytes` must not point into the same
    // part. If the allocation fails, the part is left empty.
    vxlx::SecureBytes().swap(part);
    try {
        part.assign(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
}

void VXLX_token_data::set_part1(std::span<const std::uint8_t> bytes) { set_part(part1_, bytes); }

void VXLX_token_data::set_part2(std::span<const std::uint8_t> bytes) {
    set_part(part2_, bytes);
    // The new bytes are in the clear. If the flag stayed set from an encrypted part, a reader
    // would take them for encrypted; code that stores an encrypted payload has to set it again
    // after this call.
    reserved_2453[0] = 0;
}

vxlx::SecureBytes VXLX_token_data::encode() const {
    const std::uint64_t total = std::uint64_t(VXLX_TOKEN_DATA_SIZE) + part1_.size() + part2_.size();
    if (total > std::numeric_limits<std::uint32_t>::max()) damaged();
    vxlx::SecureBytes out;
    try {
        // Starting from zeroes is what keeps the pointer fields at offsets 250 and 258 at 0, since
        // nothing below writes them.
        out.assign(std::size_t(total), 0);
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    const Writer w(out.data());
    w.u16(at::version, version);
    w.u32(at::token_type, token_type);
    w.u32(at::user_id, user_id);
    w.u32(at::enrol_time, enrol_time);
    w.u32(at::last_logon_time, last_logon_time);
    w.u32(at::reserved_18, reserved_18);
    w.u32(at::reserved_22, reserved_22);
    w.u32(at::algorithm_id, algorithm_id);
    w.u32(at::constant_30, constant_30);
    w.u32(at::constant_34, constant_34);
    w.u32(at::state, state);
    w.bytes(at::reserved_42, reserved_42, sizeof reserved_42);
    w.bytes(at::key_record, key_record, sizeof key_record);
    w.u32(at::properties, properties);
    w.u32(at::factors_tried, factors_tried);
    w.u32(at::factors_passed, factors_passed);
    // The part lengths come from the buffers themselves and have no field in the record, so they
    // cannot disagree with the bytes that follow.
    w.u32(at::part1_length, std::uint32_t(part1_.size()));
    w.u32(at::part2_length, std::uint32_t(part2_.size()));
    w.u32(at::wrapped_key_length, wrapped_key_length);
    w.bytes(at::wrapped_key, wrapped_key, sizeof wrapped_key);
    w.u32(at::bound_secret_length, bound_secret_length);
    w.bytes(at::bound_secret, bound_secret, sizeof bound_secret);
    w.bytes(at::unlock_secret, unlock_secret, sizeof unlock_secret);
    w.u16(at::unlock_secret_length, unlock_secret_length);
    out[at::sealed] = sealed;
    w.bytes(at::reserved_2453, reserved_2453, sizeof reserved_2453);
    std::copy(part1_.begin(), part1_.end(), out.begin() + VXLX_TOKEN_DATA_SIZE);
    std::copy(part2_.begin(), part2_.end(), out.begin() + VXLX_TOKEN_DATA_SIZE + part1_.size());
    return out;
}

void VXLX_token_data::decode(std::span<const std::uint8_t> stored) {
    // Has to come first, because the length fields read next lie inside the fixed part.
    if (stored.size() < VXLX_TOKEN_DATA_SIZE) damaged();
    const Reader r(stored.data());
    const std::uint64_t part1_size = r.u32(at::part1_length);
    const std::uint64_t part2_size = r.u32(at::part2_length);
    // The sum must be 64-bit. Lengths 0xFFFFFFFF and 1 would wrap to 0 in 32 bits and pass as a
    // record without parts; here they exceed the input and are refused.
    if (VXLX_TOKEN_DATA_SIZE + part1_size + part2_size > stored.size()) damaged();
    // These lengths are later used on fixed arrays, so a value above the array size must not reach
    // the record. Exactly 1,024 and 128 are allowed.
    if (r.u32(at::wrapped_key_length) > VXLX_TOKEN_BLOB_SIZE ||
        r.u32(at::bound_secret_length) > VXLX_TOKEN_BLOB_SIZE ||
        r.u16(at::unlock_secret_length) > VXLX_TOKEN_UNLOCK_SECRET_SIZE) {
        damaged();
    }
    const auto part1_bytes = stored.subspan(VXLX_TOKEN_DATA_SIZE, std::size_t(part1_size));
    const auto part2_bytes =
        stored.subspan(VXLX_TOKEN_DATA_SIZE + std::size_t(part1_size), std::size_t(part2_size));
    // Parts first: they are the only step that can fail from here on.
    vxlx::SecureBytes new_part1, new_part2;
    // Both copies are made in locals, so if the second allocation fails, the record still has its
    // old parts and fields. After the swaps the locals hold the old parts and release them on
    // return.
    set_part(new_part1, part1_bytes);
    set_part(new_part2, part2_bytes);
    part1_.swap(new_part1);
    part2_.swap(new_part2);

    version = r.u16(at::version);
    token_type = r.u32(at::token_type);
    user_id = r.u32(at::user_id);
    enrol_time = r.u32(at::enrol_time);
    last_logon_time = r.u32(at::last_logon_time);
    reserved_18 = r.u32(at::reserved_18);
    reserved_22 = r.u32(at::reserved_22);
    algorithm_id = r.u32(at::algorithm_id);
    constant_30 = r.u32(at::constant_30);
    constant_34 = r.u32(at::constant_34);
    state = r.u32(at::state);
    r.bytes(at::reserved_42, reserved_42, sizeof reserved_42);
    r.bytes(at::key_record, key_record, sizeof key_record);
    properties = r.u32(at::properties);
    factors_tried = r.u32(at::factors_tried);
    factors_passed = r.u32(at::factors_passed);
    wrapped_key_length = r.u32(at::wrapped_key_length);
    r.bytes(at::wrapped_key, wrapped_key, sizeof wrapped_key);
    bound_secret_length = r.u32(at::bound_secret_length);
    r.bytes(at::bound_secret, bound_secret, sizeof bound_secret);
    r.bytes(at::unlock_secret, unlock_secret, sizeof unlock_secret);
    unlock_secret_length = r.u16(at::unlock_secret_length);
    sealed = stored[at::sealed];
    r.bytes(at::reserved_2453, reserved_2453, sizeof reserved_2453);
}

void VXLX_token_data::check(DWORD id) const {
    // Only the high byte counts: 0x0102 would still be accepted, 0x0201 is not.
    if (version >> 8 != VXLX_TOKEN_DATA_VERSION >> 8) damaged();
    // Tested before the general state check, which would otherwise report a locked record, state
    // 3, as an unknown state.
    if (state == VXLX_TOKEN_STATE_LOCKED) VXLX_throw(VXLX_ERROR_TOKEN_LOCKED);
    if (state != VXLX_TOKEN_STATE_HOST_KEY && state != VXLX_TOKEN_STATE_TPM) {
        VXLX_throw(VXLX_ERROR_TOKEN_DATA_STATE);
    }
    // A 0 on either side skips the comparison, so a record that names no owner is accepted for any
    // user.
    if (id != 0 && user_id != 0 && id != user_id) VXLX_throw(VXLX_ERROR_TOKEN_OTHER_USER);
}
