// The control codes the client manager sends: the user's key record (1001),
// the property flags (1002, 1003), the last logon's factors (1004) and the
// logon payload (1005-1007). Every answer carries done 1 and the first
// failure's code; a request without the records it needs is thrown.

#include <cstring>
#include <new>

#include "core/token.h"
#include "core/token_module_state.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/token_user.h"

namespace {

constexpr DWORD auth_answer_record_size = 186;
constexpr WORD auth_answer_record_kind = 16;

// The property bits 1003 sets from the value where the mask has them, in
// this order, after 0x1 and 0x2.
constexpr DWORD plain_property_bits[] = {0x4, 0x8, 0x40, 0x8000, 0x80, 0x100,
                                         0x200, 0x1000, 0x2000, 0x4000, 0x400};

template <class Record>
Record& required(void* pointer) {
    if (pointer == nullptr) VXLX_throw(VXTOK_E_BAD_REQUEST);
    return *static_cast<Record*>(pointer);
}

VXTOK_user* required_user(void* in) { return &required<VXTOK_user>(in); }

DWORD& required_size(DWORD* size) { return required<DWORD>(size); }

// Runs `step` and answers in done and status: 1 when it succeeded, else 0
// with the code it failed with.
template <class Step>
INT answer(DWORD& done, DWORD& status, Step&& step) {
    DWORD error = 0;
    try {
        step();
    } catch (const VXLX_error& e) {
        error = e.code();
    } catch (const std::bad_alloc&) {
        error = VXLX_ERROR_OUT_OF_MEMORY;
    }
    done = 1;
    status = error;
    return error == 0 ? 1 : 0;
}

}  // namespace

INT VXLX_token::control(DWORD code, void* in, DWORD, void* out, DWORD* out_size) {
    const auto guard = VXLX_lock_token_module();
    switch (code) {
    case VXTOK_CTL_GET_AUTH_DATA:
        return control_auth_data(in, out, out_size);
    case VXTOK_CTL_GET_STATE:
        return control_state(in, out);
    case VXTOK_CTL_SET_PROPERTIES:
        return control_properties(in);
    case VXTOK_CTL_GET_DATA_SIZE:
    case VXTOK_CTL_GET_DATA:
    case VXTOK_CTL_RELEASE_DATA:
        return control_data(code, in, out, out_size);
    default:
        return control_info(in);
    }
}

void VXLX_token::load_and_check(VXTOK_user* user) {
    load_token_data(user);
    check_token_data(user->get_id());
}

INT VXLX_token::control_auth_data(void* in, void* out, DWORD* out_size) {
    VXTOK_user* user = required_user(in);
    auto& a = required<VXTOK_auth_data_answer>(out);
    DWORD& size = required_size(out_size);
    std::memset(&a, 0, sizeof a);
    size = sizeof a;
    return answer(a.done, a.status, [&] {
        a.record_size = auth_answer_record_size;
        a.record_kind = auth_answer_record_kind;
        a.user_id = user->get_id();
        VXLX_auth_data* key = user->get_key_record();
        if (key == nullptr) VXLX_throw(VXTOK_E_BAD_REQUEST);
        std::memcpy(a.auth_data, key->get_record(), sizeof a.auth_data);
    });
}

INT VXLX_token::control_state(void* in, void* out) {
    VXTOK_user* user = required_user(in);
    auto& a = required<VXTOK_state_answer>(out);
    a.done = 0;
    const INT result = answer(a.done, a.status, [&] { load_and_check(user); });
    a.properties = record().properties;
    return result;
}

INT VXLX_token::control_properties(void* in) {
    auto& request = required<VXTOK_properties_request>(in);
    return answer(request.done, request.status, [&] { set_properties(request); });
}

void VXLX_token::set_properties(VXTOK_properties_request& request) {
    VXTOK_user* user = request.user;
    load_and_check(user);
    VXLX_token_data& r = record();
    VXLX_auth_record given;
    std::memcpy(&given, request.auth_data, sizeof given);
    struct Wipe {
        VXLX_auth_record& record;
        ~Wipe() { vxlx::secure_zero(&record, sizeof record); }
    } wipe{given};

    // Everything the request names is checked before the user's key changes.
    if (given.length > VXLX_auth_data::capacity ||
        request.credential_key_length > VXLX_auth_data::capacity) {
        VXLX_throw(VXLX_ERROR_AUTH_DATA_LENGTH);
    }
    if ((request.credential_key_length != 0 && request.credential_key == nullptr) ||
        (request.credential_blob_length != 0 && request.credential_blob == nullptr)) {
        VXLX_throw(VXTOK_E_BAD_REQUEST);
    }
    VXLX_auth_data* key = user->get_key_record();
    if (key == nullptr) VXLX_throw(VXTOK_E_BAD_REQUEST);
    VXLX_auth_data sealing_key;
    sealing_key.set_data(request.credential_key, request.credential_key_length);
    // The policy paths change flags only and send no record: the user's key
    // record stays, and with it what protects the stored logon payload. A
    // new record re-protects the payload: it is read in the clear under the
    // old one first, and the save encrypts it under the new one.
    if (given.length != 0) {
        if (!r.part2().empty() && r.payload_protected()) {
            const vxlx::SecureBytes payload = plain_payload(user);
            r.set_part2(payload);
        }
        key->set_data(given.data, given.length);
    }

    const DWORD mask = request.mask;
    const DWORD values = request.values;
    if (mask & VXTOK_PROP_SET_KEY) {
        vxlx::secure_zero(r.unlock_secret, sizeof r.unlock_secret);
        r.sealed = 0;
        std::memcpy(r.unlock_secret, given.data, given.length);
        r.unlock_secret_length = std::uint16_t(given.length);
        r.state = VXLX_TOKEN_STATE_HOST_KEY;
        seal_logon_secret(sealing_key);
    }
    if (mask & VXTOK_PROP_TPM_PROTECTION) {
        r.properties = (r.properties & ~VXTOK_PROP_TPM_PROTECTION) |
                       (values & VXTOK_PROP_TPM_PROTECTION);
    }
    if (mask & VXTOK_PROP_CREDENTIAL_HELD) {
        if (values & VXTOK_PROP_CREDENTIAL_HELD) {
            if (request.credential_blob_length != 0) {
                r.set_part1({request.credential_blob, request.credential_blob_length});
            }
            r.properties |= VXTOK_PROP_CREDENTIAL_HELD;
        } else {
            // The container stays: only the factor is switched off.
            r.properties &= ~VXTOK_PROP_CREDENTIAL_HELD;
        }
    }
    for (const DWORD bit : plain_property_bits) {
        if (mask & bit) r.properties = (r.properties & ~bit) | (values & bit);
    }
    save_token_data(user);
}

INT VXLX_token::control_info(void* in) {
    auto& info = required<VXTOK_info_record>(in);
    return answer(info.done, info.status, [&] {
        load_and_check(info.user);
        info.factors_tried = record().factors_tried;
        info.factors_passed = record().factors_passed;
    });
}

INT VXLX_token::control_data(DWORD code, void* in, void* out, DWORD* out_size) {
    VXTOK_user* user = required_user(in);
    auto& data = required<VXTOK_data_record>(out);
    DWORD& size = required_size(out_size);
    size = sizeof data;
    if (code == VXTOK_CTL_GET_DATA_SIZE) {
        std::memset(&data, 0, sizeof data);
        const INT result = answer(data.done, data.status, [&] { load_and_check(user); });
        data.size = DWORD(record().part2().size());
        return result;
    }
    if (code == VXTOK_CTL_RELEASE_DATA) {
        std::memset(&data, 0, sizeof data);
        return answer(data.done, data.status, [&] {
            load_and_check(user);
            record().set_part2({});
            save_token_data(user);
        });
    }
    if (!answer(data.done, data.status, [&] { load_and_check(user); })) return 0;
    const auto part2 = record().part2();
    if ((!part2.empty() && data.buffer == nullptr) || data.size != part2.size()) {
        VXLX_throw(VXTOK_E_BAD_REQUEST);
    }
    return answer(data.done, data.status, [&] {
        const vxlx::SecureBytes payload = plain_payload(user);
        if (!payload.empty()) std::memcpy(data.buffer, payload.data(), payload.size());
    });
}
