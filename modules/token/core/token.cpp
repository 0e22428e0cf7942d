// The token object: its constant slots, the slots that ask its parts, and
// the record operations over the module's one record.

#include "core/token.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/token_icon.h"
#include "core/token_module_state.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/token_user.h"

namespace {

constexpr DWORD protect_rounds = 100;
constexpr DWORD trace_level = 512;

}  // namespace

int default_logon_callback(VXTOK_host*, VXTOK_logon_request*) { return VXTOK_LOGON_CANCEL; }

VXLX_token::VXLX_token(VXTOK_host* host, VXLX_token_part_factory& factory)
    : tracer_(host), host_(host) {
    try {
        parts_ = factory.make_parts(*host, VXTOK_TYPE_MULTI_FACTOR);
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    if (parts_.tpm) parts_.tpm->set_tracer(&tracer_);
    const auto guard = VXLX_lock_token_module();
    if (++VXLX_token_module().instance_count == 1) clear_token_data();
}

VXLX_token::~VXLX_token() {
    const auto guard = VXLX_lock_token_module();
    if (--VXLX_token_module().instance_count == 0) clear_token_data();
}

DWORD VXLX_token::get_version() { return VXLX_TOKEN_VERSION; }

DWORD VXLX_token::get_type() { return VXTOK_TYPE_MULTI_FACTOR; }

DWORD VXLX_token::get_capabilities() {
    DWORD capabilities = VXLX_PASSWORD_FACTOR_CAPABILITIES;
    if (parts_.card) capabilities |= parts_.card->get_capabilities();
    return capabilities;
}

const WCHAR* VXLX_token::get_prompt_name() { return u""; }

const WCHAR* VXLX_token::get_list_name() { return u"Click here to logon..."; }

void* VXLX_token::get_icon(void* reserved) {
    return VXLX_token_icon(*host_, reserved, VXLX_token_module().module);
}

INT VXLX_token::get_max_password_length() { return VXLX_TOKEN_MAX_PASSWORD_LENGTH; }

DWORD VXLX_token::get_password_history_size() { return VXLX_TOKEN_PASSWORD_HISTORY; }

DWORD VXLX_token::get_limits() { return VXLX_TOKEN_LIMITS; }

// The setting lives with the host; it is a password, so it is never traced.
const WCHAR* VXLX_token::get_default_password() { return host_->get_default_password(); }

bool VXLX_token::card_enabled() { return (record().properties & VXLX_TOKEN_PROP_CARD) != 0; }

// With the card factor enabled but no card part, the card cannot be there.
INT VXLX_token::find_token(DWORD flags) {
    const auto guard = VXLX_lock_token_module();
    if (!card_enabled()) return 1;
    return parts_.card ? parts_.card->find_token(flags) : 0;
}

INT VXLX_token::get_availability() {
    const auto guard = VXLX_lock_token_module();
    if (!parts_.tpm || !parts_.tpm->is_present()) return VXLX_TOKEN_NO_TPM;
    return (record().properties & VXTOK_PROP_TPM_PROTECTION) ? VXLX_TOKEN_TPM_PROTECTING
                                                             : VXLX_TOKEN_TPM_AVAILABLE;
}

void VXLX_token::reserved_slot_13(DWORD) {}

void VXLX_token::logon_with_password(VXTOK_user*, DWORD, const WCHAR*, const WCHAR*, DWORD,
                                     DWORD*) {}

void VXLX_token::reinitialise(VXTOK_user*, VXLX_auth_data*, const WCHAR*, DWORD) {}

void VXLX_token::reserved_slot_17(DWORD, DWORD, DWORD) {}

DWORD VXLX_token::get_event_mask() {
    const auto guard = VXLX_lock_token_module();
    if (!card_enabled() || !parts_.card) return 0;
    try {
        return parts_.card->get_event_mask();
    } catch (...) {
        return 0;
    }
}

void VXLX_token::set_event_sink(DWORD mask, VXLX_event_sink* sink) {
    const auto guard = VXLX_lock_token_module();
    if (!card_enabled() || !parts_.card) return;
    try {
        parts_.card->set_event_sink(mask, sink);
    } catch (...) {
        // The sink is a wish; a card that cannot take it reports nothing.
    }
}

void VXLX_token::set_logon_callback(VXTOK_logon_callback callback) { logon_callback_ = callback; }

VXLX_token_data& VXLX_token::record() { return VXLX_token_module().record; }

void VXLX_token::load_token_data(VXTOK_user* user) {
    if (user == nullptr) VXLX_throw(VXTOK_E_BAD_REQUEST);
    VXLX_token_module().current_user = user;
    try {
        const DWORD size = user->get_token_data(VXTOK_TYPE_MULTI_FACTOR, nullptr, 0);
        vxlx::SecureBytes stored(size);
        DWORD read = 0;
        if (size != 0) read = user->get_token_data(VXTOK_TYPE_MULTI_FACTOR, stored.data(), size);
        // A user that answers more than it was asked for has still filled only `size`.
        stored.resize(std::min(read, size));
        record().decode(stored);
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    } catch (const VXLX_error& error) {
        if (error.code() == VXLX_ERROR_TOKEN_DATA_DAMAGED) clear_token_data();
        throw;
    }
}

void VXLX_token::save_token_data(VXTOK_user* user) {
    if (user == nullptr) VXLX_throw(VXTOK_E_BAD_REQUEST);
    if (!record().sealed) VXLX_throw(VXLX_ERROR_TOKEN_NOT_SEALED);
    vxlx::SecureBytes stored = record().encode();
    if (!record().part2().empty() && !record().payload_protected()) {
        protect_stored_payload(user, stored);
    }
    user->set_token_data(VXTOK_TYPE_MULTI_FACTOR, stored.data(), DWORD(stored.size()), 1);
}

// The logon payload holds the key that unseals the unlock secret, so it
// never reaches storage in the clear: the stored copy is encrypted under the
// user's key record and flagged; the record in memory keeps its plain part.
// A user without a key record: 0xE0010000, nothing stored.
void VXLX_token::protect_stored_payload(VXTOK_user* user, vxlx::SecureBytes& stored) {
    namespace at = token_data_offset;
    const VXLX_token_data& r = record();
    const std::size_t payload_at = VXLX_TOKEN_DATA_SIZE + r.part1().size();
    VXLX_auth_data* key = user->get_key_record();
    if (key == nullptr || key->get_length() == 0) {
        // Saved without it, the payload would be lost while the save
        // answered success: nothing is saved instead.
        tracer_.trace(trace_level, "token: logon payload not stored: the user has no key record\n");
        VXLX_throw(VXTOK_E_BAD_REQUEST);
    }
    host_->crypt_with_key(r.algorithm_id, 1, 0, key, stored.data() + payload_at,
                          DWORD(stored.size() - payload_at));
    stored[at::reserved_2453] = 1;
}

vxlx::SecureBytes VXLX_token::plain_payload(VXTOK_user* user) {
    const VXLX_token_data& r = record();
    vxlx::SecureBytes payload;
    try {
        payload.assign(r.part2().begin(), r.part2().end());
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    if (r.payload_protected() && !payload.empty()) {
        VXLX_auth_data* key = user->get_key_record();
        if (key == nullptr || key->get_length() == 0) VXLX_throw(VXTOK_E_BAD_REQUEST);
        host_->crypt_with_key(r.algorithm_id, 0, 0, key, payload.data(), DWORD(payload.size()));
    }
    return payload;
}

void VXLX_token::check_token_data(DWORD user_id) { record().check(user_id); }

void VXLX_token::clear_token_data() noexcept {
    logged_on_ = 0;
    record().clear();
}

void VXLX_token::protect_auth_data(DWORD mode, VXLX_auth_data* key, BYTE* data) {
    const DWORD algorithm = record().algorithm_id;
    for (DWORD round = 0; round < protect_rounds; ++round) {
        host_->crypt_with_key(algorithm, mode, 0, key, data, VXTOK_AUTH_RECORD_SIZE);
    }
}

void VXLX_token::store_auth_data(VXLX_auth_data* source, VXLX_auth_data* key) {
    BYTE* stored = record().key_record;
    static_assert(sizeof(VXLX_auth_record) == VXTOK_AUTH_RECORD_SIZE);
    static_assert(sizeof(VXLX_AUTH_TAG_TOKEN) == sizeof(VXLX_auth_record::tag));
    std::memcpy(stored, source->get_record(), VXTOK_AUTH_RECORD_SIZE);
    std::memcpy(stored + VXTOK_AUTH_RECORD_SIZE - sizeof(VXLX_AUTH_TAG_TOKEN), VXLX_AUTH_TAG_TOKEN,
                sizeof(VXLX_AUTH_TAG_TOKEN));
    protect_auth_data(1, key, stored);
}
