// The datastore user's time record, change-required state and sealed record.
// The sealed record is written and read with the object's own encryption
// switched off (its payload is sealed here under the object key), and the
// switch is put back afterwards so later encrypted reads stay right.

#include "vxlx/datastore_user.h"

#include <cstring>

#include "datastore_user_switch.h"
#include "util/crc.h"
#include "util/date_time.h"
#include "vxlx/alg.h"
#include "vxlx/attribute_id.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/user_records.h"

namespace {

// Keeps a loaded user's records as attributes of its datastore object and reads them back into
// caller buffers. A time stamp is a read, change and write of the full time record, through
// get_time_record and set_time_record, so the other pair survives. A sealed record goes through
// seal on a private copy before it is written, and through unseal in the caller's buffer after it
// is read. The seal time is a separate attribute, written after the record.
constexpr DWORD change_required = 1;
constexpr DWORD change_made = 2;

std::uint32_t load_u32(const BYTE* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void store_u32(BYTE* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

// CRC-32 of the payload with its CRC field counted as zero.
std::uint32_t payload_crc(BYTE* payload) {
    // The stored value is put back after the sum, so the payload ends unchanged and unseal can
    // still compare against it.
    BYTE* field = payload + VXUSER_SEALED_CRC_AT;
    const std::uint32_t stored = load_u32(field);
    store_u32(field, 0);
    const std::uint32_t crc = crc32_bytes(payload, sizeof(VXUSER_sealed_record::payload));
    store_u32(field, stored);
    return crc;
}

}  // namespace

// --- time record ---

void VXLX_datastore_user::set_time_record(const BYTE* record) {
    require_loaded();
    if (record == nullptr) VXLX_throw(VXUSER_E_NO_USER);
    object_.write_attribute(VXDS_ATTR_TIME_RECORD, record, sizeof(VXUSER_time_record));
}

void VXLX_datastore_user::get_time_record(BYTE* out) {
    require_loaded();
    if (out == nullptr) return;
    // Clearing first gives zeros for an absent attribute and for the tail of a short one: ten
    // stored bytes fill the first ten and the rest stays 0.
    std::memset(out, 0, sizeof(VXUSER_time_record));
    if (object_.get_attribute_size(VXDS_ATTR_TIME_RECORD) == 0) return;
    object_.read_attribute(VXDS_ATTR_TIME_RECORD, out, sizeof(VXUSER_time_record), false);
}

// Rewrites one local time and its UTC copy (8 bytes further on).
void VXLX_datastore_user::stamp_time(std::size_t local_offset) {
    BYTE record[sizeof(VXUSER_time_record)];
    get_time_record(record);
    const std::uint32_t local = VXLX_date_time::from_local_time().to_seconds();
    const bool with_utc = (host().get_flags() & VXLX_HOST_UI) != 0;
    store_u32(record + local_offset, local);
    // The sum is unsigned, so a negative bias works by wrapping: -3600 becomes 2^32 - 3600 and
    // takes an hour off. With a bias of 18000, local noon gives 17:00 UTC.
    store_u32(record + local_offset + 8, with_utc ? local + std::uint32_t(time_zone_bias()) : 0);
    set_time_record(record);
}

// The first argument is ignored. Kind 1 stamps the state time, kind 3 moves the state from 1 to 2,
// and another kind comes back as the result with nothing written.
DWORD VXLX_datastore_user::set_state(DWORD, DWORD kind) {
    require_loaded();
    if (kind == 1) {
        stamp_time(offsetof(VXUSER_time_record, state_time));
        return 0;
    }
    if (kind != 3) return kind;
    const DWORD state = optional_u32(VXDS_ATTR_CHANGE_REQUIRED);
    if (state != change_required) return state;
    object_.set_attribute_u32(VXDS_ATTR_CHANGE_REQUIRED, change_made);
    return change_made;
}

// --- sealed record ---

DWORD VXLX_datastore_user::get_sealed_time() { return optional_u32(VXDS_ATTR_SEALED_TIME); }

void VXLX_datastore_user::set_sealed_time(DWORD value) {
    require_loaded();
    object_.set_attribute_u32(VXDS_ATTR_SEALED_TIME, value);
}

// Seals `record` (a private working copy) in place under the object key.
void VXLX_datastore_user::seal(BYTE* record) {
    BYTE* payload = record + offsetof(VXUSER_sealed_record, payload);
    DWORD length = sizeof(VXUSER_sealed_record::payload);
    std::uint16_t kind;
    std::memcpy(&kind, record + offsetof(VXUSER_sealed_record, kind), sizeof kind);
    if (kind == VXUSER_SEALED_KIND_SHORT) {
        host().get_random(VXUSER_SEALED_SHORT_RANDOM_BYTES, payload + VXUSER_SEALED_SHORT_RANDOM_AT);
        length = VXUSER_SEALED_SHORT_BYTES;
    } else {
        // The random bytes must be in place before the CRC is taken, since the CRC covers them,
        // and both come before encryption.
        host().get_random(VXUSER_SEALED_RANDOM_BYTES, payload);
        store_u32(payload + VXUSER_SEALED_CRC_AT, 0);
        store_u32(payload + VXUSER_SEALED_CRC_AT, payload_crc(payload));
    }
    host().crypt_with_key(object_.algorithm_id(), VXALG_MODE_ENCRYPT, 0, &object_.key(), payload,
                          length);
}

void VXLX_datastore_user::set_sealed_record(BYTE* record, DWORD time, BOOL seal_it) {
    require_loaded();
    if (record == nullptr) VXLX_throw(VXUSER_E_NO_USER);
    // The size goes into the caller's own record, sealed or not; the payload there stays as given
    // because sealing works on a copy.
    store_u32(record, sizeof(VXUSER_sealed_record));
    {
        EncryptionScope plain(object_, false);
        if (seal_it) {
            vxlx::SecureBytes copy(record, record + sizeof(VXUSER_sealed_record));
            seal(copy.data());
            object_.write_attribute(VXDS_ATTR_SEALED_RECORD, copy.data(), DWORD(copy.size()));
        } else {
            object_.write_attribute(VXDS_ATTR_SEALED_RECORD, record, sizeof(VXUSER_sealed_record));
        }
    }
    // Zero asks for the current local time. By now the scope has ended, so the write below runs
    // with the earlier switch state.
    if (time == 0) time = VXLX_date_time::from_local_time().to_seconds();
    object_.set_attribute_u32(VXDS_ATTR_SEALED_TIME, time);
}

// Opens the record read into `out`; a failed check leaves `out` zeroed.
DWORD VXLX_datastore_user::unseal(BYTE* out) {
    BYTE* payload = out + offsetof(VXUSER_sealed_record, payload);
    std::uint16_t kind;
    std::memcpy(&kind, out + offsetof(VXUSER_sealed_record, kind), sizeof kind);
    if (kind == VXUSER_SEALED_KIND_SHORT) {
        // The short form has no CRC, so 1 reports that decryption ran, not that the content was
        // checked.
        host().crypt_with_key(object_.algorithm_id(), VXALG_MODE_DECRYPT, 0, &object_.key(),
                              payload, VXUSER_SEALED_SHORT_BYTES);
        return 1;
    }
    host().crypt_with_key(object_.algorithm_id(), VXALG_MODE_DECRYPT, 0, &object_.key(), payload,
                          sizeof(VXUSER_sealed_record::payload));
    const std::uint32_t crc = payload_crc(payload);
    if (crc != load_u32(payload + VXUSER_SEALED_CRC_AT)) {
        vxlx::secure_zero(out, sizeof(VXUSER_sealed_record));
        return 0;
    }
    return crc;
}

DWORD VXLX_datastore_user::get_sealed_record(BYTE* out, BOOL open_it) {
    require_loaded();
    if (out == nullptr) return 0;
    std::memset(out, 0, sizeof(VXUSER_sealed_record));
    EncryptionScope plain(object_, false);
    if (object_.get_attribute_size(VXDS_ATTR_SEALED_RECORD) == 0) return 0;
    object_.read_attribute(VXDS_ATTR_SEALED_RECORD, out, sizeof(VXUSER_sealed_record), false);
    // An unopened record is returned as stored, and the 0 here does not mean that nothing was
    // read.
    if (!open_it) return 0;
    // Decryption works in the caller's buffer, so if it throws, the buffer is wiped before the
    // exception goes on.
    try {
        return unseal(out);
    } catch (...) {
        vxlx::secure_zero(out, sizeof(VXUSER_sealed_record));
        throw;
    }
}
