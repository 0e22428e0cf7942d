// Enrolment, the logon with its callback and factor checks, and the
// protection of the unlock secret that follows a successful unlock. The
// request record, the factor keys and the unsealed secret live in one
// self-cleansing block and never reach a trace.

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/token.h"
#include "core/token_module_state.h"
#include "util/date_time.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/secure.h"
#include "vxlx/token_user.h"

namespace {

constexpr DWORD event_logon_began = 0x2000001;
constexpr DWORD event_logon_succeeded = 0x4000001;
constexpr DWORD trace_level = 512;

constexpr DWORD error_password_missed = 0xE080002D;
constexpr DWORD error_other_missed = 0xE080002E;
constexpr DWORD error_card_missed = 0xE080002F;
constexpr DWORD error_tpm_key_failed = 0xE0800031;
// Card answers passed on when nothing passed: the card or its reader said why.
constexpr DWORD card_results_passed_on[] = {0xE0010010, 0xE0010011, 0xE0010013};

using SecureText = std::vector<WCHAR, vxlx::CleansingAllocator<WCHAR>>;

// A request text up to its terminator or its capacity, terminated.
template <std::size_t N>
SecureText bounded_text(const WCHAR (&text)[N]) {
    std::size_t length = 0;
    while (length < N && text[length] != 0) ++length;
    SecureText out(text, text + length);
    out.push_back(0);
    return out;
}

// The TPM usage secret of a key: its data bytes read as UTF-16LE up to the
// first zero unit. Stored state-2 records depend on this rule.
class UsageSecret {
public:
    explicit UsageSecret(VXLX_auth_data& key) {
        const std::uint8_t* data = key.get_data();
        std::size_t units = 0;
        while (units < VXLX_auth_data::capacity / 2) {
            const WCHAR unit = WCHAR(data[2 * units] | data[2 * units + 1] << 8);
            if (unit == 0) break;
            text_[units++] = unit;
        }
        text_[units] = 0;
    }
    ~UsageSecret() { vxlx::secure_zero(text_, sizeof text_); }
    UsageSecret(const UsageSecret&) = delete;
    UsageSecret& operator=(const UsageSecret&) = delete;

    bool empty() const { return text_[0] == 0; }
    const WCHAR* text() const { return text_; }

private:
    WCHAR text_[VXLX_auth_data::capacity / 2 + 1] = {};
};

DWORD missed_code(DWORD missed) {
    if (missed & VXLX_TOKEN_PROP_PASSWORD) return error_password_missed;
    if (missed & VXLX_TOKEN_FACTOR_CARD) return error_card_missed;
    return error_other_missed;
}

// The attempt's verdict on the factors: 0 or the code it fails with.
DWORD decide(DWORD properties, DWORD tried, DWORD passed, DWORD last_result,
             bool password_suffices) {
    if (password_suffices) {
        const bool password_passed =
            (passed & VXLX_TOKEN_FACTOR_PASSWORD) == VXLX_TOKEN_FACTOR_PASSWORD;
        return password_passed ? 0 : error_password_missed;
    }
    if (passed == 0) {
        for (const DWORD code : card_results_passed_on) {
            if (last_result == code) return code;
        }
        return missed_code(tried);
    }
    const DWORD missed = passed ^ tried;
    if (properties & VXLX_TOKEN_PROP_ALL_REQUIRED) {
        DWORD required = 0;
        if ((properties & VXLX_TOKEN_PROP_PASSWORD) && (properties & VXLX_TOKEN_PROP_PASSWORD_REQUIRED))
            required |= VXLX_TOKEN_PROP_PASSWORD;
        if ((properties & VXLX_TOKEN_PROP_CARD) && (properties & VXLX_TOKEN_PROP_CARD_REQUIRED))
            required |= VXLX_TOKEN_FACTOR_CARD;
        if ((properties & VXLX_TOKEN_PROP_THIRD_FACTOR) &&
            (properties & VXLX_TOKEN_PROP_THIRD_REQUIRED))
            required |= VXLX_TOKEN_FACTOR_THIRD;
        return (passed & required) == required ? 0 : missed_code(missed);
    }
    const DWORD factor_bits = VXTOK_PROP_TPM_PROTECTION | VXLX_TOKEN_PROP_PASSWORD |
                              VXLX_TOKEN_PROP_CARD | VXLX_TOKEN_PROP_THIRD_FACTOR;
    return (passed & properties & factor_bits) ? 0 : missed_code(missed);
}

std::uint32_t now_seconds() { return VXLX_date_time::from_local_time().to_seconds(); }

}  // namespace

// What one logon works with: the request the callback fills, A (a factor's
// key), B (the key that passed) and C (the unlock secret). The request comes
// first, so the block's address is the request's.
struct VXLX_token::logon_work {
    VXTOK_logon_request request{};
    VXLX_auth_data factor_key;
    VXLX_auth_data passed_key;
    VXLX_auth_data secret;
    DWORD user_id = 0;          // the last attempt's user; the logon's result
    DWORD last_result = 0;      // of the last factor called during this logon
    bool card_called = false;   // the first card call may retry
    VXLX_token_module_lock guard;  // released while the callback runs

    ~logon_work() { vxlx::secure_zero(&request, sizeof request); }
};

VXLX_tpm_part& VXLX_token::tpm() {
    if (!parts_.tpm) VXLX_throw(VXLX_ERROR_TOKEN_NOT_SUPPORTED);
    return *parts_.tpm;
}

// --- enrolment ---

void VXLX_token::enrol(VXTOK_user* user, const WCHAR*, DWORD) {
    if (user == nullptr) VXLX_throw(VXTOK_E_BAD_REQUEST);
    const auto guard = VXLX_lock_token_module();
    clear_token_data();
    try {
        VXLX_token_data& r = record();
        r.version = VXLX_TOKEN_DATA_VERSION;
        r.token_type = VXTOK_TYPE_MULTI_FACTOR;
        r.state = VXLX_TOKEN_STATE_HOST_KEY;
        r.constant_30 = VXLX_TOKEN_CONSTANT_30;
        r.constant_34 = VXLX_TOKEN_CONSTANT_34;
        r.algorithm_id = host_->get_default_algorithm();
        r.enrol_time = r.last_logon_time = now_seconds();
        r.user_id = user->get_id();
        r.sealed = 1;
        logged_on_ = 1;
        VXLX_auth_data token_key;
        user->read_user_key_record(&token_key);
        store_auth_data(user->get_key_record(), &token_key);
        save_token_data(user);
    } catch (...) {
        clear_token_data();
        throw;
    }
    clear_token_data();
}

// --- logon ---

DWORD VXLX_token::logon(VXTOK_user* user, DWORD) {
    if (user == nullptr) VXLX_throw(VXTOK_E_BAD_REQUEST);
    std::unique_ptr<logon_work> work;
    try {
        work = std::make_unique<logon_work>();
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    work->guard = VXLX_lock_token_module();
    try {
        host_->get_token_text(VXTOK_TYPE_MULTI_FACTOR, work->request.user_name);
        logged_on_ = 0;
        for (;;) {
            const DWORD error = logon_attempt(user, *work);
            if (error != 0 && error != E_VX_GEN_USER_ABORTED &&
                work->last_result != E_VX_GEN_USER_ABORTED) {
                // Shown here, so callers do not show it again. On a UI host
                // that is a modal box waiting on a person: other token work
                // goes on meanwhile, and the failed attempt's record is gone
                // before the lock is let go.
                clear_token_data();
                work->guard.unlock();
                host_->display_error(error);
                work->guard.lock();
                VXLX_throw(error);
            }
            if (logged_on_) break;
        }
    } catch (...) {
        clear_token_data();
        throw;
    }
    clear_token_data();
    return work->user_id;
}

DWORD VXLX_token::logon_attempt(VXTOK_user* user, logon_work& work) {
    VXTOK_logon_request& request = work.request;
    clear_token_data();
    ++request.attempt;
    request.user = user;
    request.card_tries_left = parts_.card ? parts_.card->tries_left() : -1;
    const VXTOK_logon_callback callback = logon_callback_ ? logon_callback_ : default_logon_callback;
    // The callback may wait on a person: other token work goes on meanwhile.
    work.guard.unlock();
    int answer = VXTOK_LOGON_CANCEL;
    try {
        answer = callback(host_, &request);
    } catch (...) {
        work.guard.lock();
        throw;
    }
    work.guard.lock();
    if (answer == VXTOK_LOGON_CANCEL) VXLX_throw(E_VX_GEN_USER_ABORTED);
    user->open(0);

    DWORD error = 0;
    try {
        error = check_factors(user, work);
        if (error == 0) {
            VXLX_token_data& r = record();
            if (request.marker) {
                r.factors_passed |= VXLX_TOKEN_FACTOR_MARKER;
                r.factors_tried |= VXLX_TOKEN_FACTOR_MARKER;
            }
            unseal_logon_secret(user, work.secret, work.passed_key);
            user->unlock(&work.secret);
            r.reserved_22 = 0;
            r.last_logon_time = now_seconds();
            user->set_state(1, 1);
            user->report_event(event_logon_succeeded, 0);
            logged_on_ = 1;
        }
    } catch (const VXLX_error& e) {
        error = e.code();
    } catch (const std::bad_alloc&) {
        error = VXLX_ERROR_OUT_OF_MEMORY;
    }
    if (error != 0) {
        record().set_part2({});
        return error;
    }
    // Only a secret that unlocked the user is protected and saved: a wrong
    // key unseals garbage, and saving that would lock the user out.
    try {
        update_tpm_protection(user, work.passed_key);
    } catch (const VXLX_error& e) {
        error = e.code();
    }
    return error;
}

// Steps from the user lookup to the verdict on the factors: 0 when the
// attempt may go on to unseal with the passed key.
DWORD VXLX_token::check_factors(VXTOK_user* user, logon_work& work) {
    VXTOK_logon_request& request = work.request;
    work.user_id = 0;
    const DWORD id = request.user_id != 0 ? request.user_id
                                          : user->find_by_name(bounded_text(request.user_name).data());
    user->open(id);
    work.user_id = id;
    load_token_data(user);
    check_token_data(id);
    user->report_event(event_logon_began, 0);

    VXLX_token_data& r = record();
    r.factors_tried = r.factors_passed = 0;
    if (request.direct_key) {
        work.passed_key.set_record(request.direct_key_record);
        r.factors_passed = r.factors_tried = request.factors_passed;
        return 0;
    }

    const DWORD properties = r.properties;
    const bool every_factor = (properties & VXLX_TOKEN_PROP_ALL_REQUIRED) != 0;
    request.factors_passed = 0;
    if (request.third_factor) {
        r.factors_tried |= VXLX_TOKEN_FACTOR_THIRD;
        work.passed_key.set_record(request.third_factor_key);
        r.factors_passed |= VXLX_TOKEN_FACTOR_THIRD;
    }
    const SecureText password = bounded_text(request.password);
    if ((r.factors_passed == 0 || every_factor) &&
        (properties & (VXTOK_PROP_TPM_PROTECTION | VXLX_TOKEN_PROP_PASSWORD)) && password[0] != 0) {
        r.factors_tried |= VXLX_TOKEN_FACTOR_PASSWORD;
        work.last_result = parts_.password
                               ? parts_.password->logon(user, password.data(), r, work.factor_key)
                               : VXLX_ERROR_TOKEN_NOT_SUPPORTED;
        if (work.last_result == 0) {
            work.passed_key = work.factor_key;
            r.factors_passed |= VXLX_TOKEN_FACTOR_PASSWORD;
        }
    }
    const SecureText pin = bounded_text(request.pin);
    if ((r.factors_passed == 0 || every_factor) && (properties & VXLX_TOKEN_PROP_CARD) &&
        pin[0] != 0) {
        r.factors_tried |= VXLX_TOKEN_FACTOR_CARD;
        const bool retry = !work.card_called;
        work.card_called = true;
        work.last_result = parts_.card ? parts_.card->logon_with_pin(user, pin.data(), work.factor_key,
                                                                     retry, false, r)
                                       : VXLX_ERROR_TOKEN_NOT_SUPPORTED;
        if (work.last_result == 0) {
            work.passed_key = work.factor_key;
            r.factors_passed |= VXLX_TOKEN_FACTOR_CARD;
        }
    }
    request.factors_passed = r.factors_passed;
    return decide(properties, r.factors_tried, r.factors_passed, work.last_result,
                  request.marker && request.password_suffices);
}

// --- the unlock secret's protection ---

void VXLX_token::update_tpm_protection(VXTOK_user* user, VXLX_auth_data& key) {
    VXLX_token_data& r = record();
    const bool protect = (r.properties & VXTOK_PROP_TPM_PROTECTION) != 0;
    if (protect && r.state == VXLX_TOKEN_STATE_HOST_KEY) {
        // An empty usage secret would give a TPM key anyone may use: the
        // secret stays under the host key instead.
        if (UsageSecret(key).empty()) {
            tracer_.trace(trace_level, "token: no TPM key for a key without a usage secret\n");
        } else if (parts_.tpm && parts_.tpm->is_present()) {
            create_tpm_key(user, key);
            return;
        }
    } else if (!protect && r.state == VXLX_TOKEN_STATE_TPM) {
        drop_tpm_key(user, key);
        return;
    }
    seal_logon_secret(key);
    try {
        save_token_data(user);
    } catch (const VXLX_error&) {
        // The user is unlocked; the stored record keeps its earlier form.
    }
}

void VXLX_token::create_tpm_key(VXTOK_user* user, VXLX_auth_data& key) {
    VXLX_token_data& r = record();
    try {
        const UsageSecret secret(key);
        r.wrapped_key_length = tpm().create_wrap_key(secret.text(), r.wrapped_key, VXLX_TOKEN_BLOB_SIZE);
        r.state = VXLX_TOKEN_STATE_TPM;
        seal_logon_secret(key);
        save_token_data(user);
    } catch (const VXLX_error& e) {
        r.state = VXLX_TOKEN_STATE_HOST_KEY;
        tracer_.trace(trace_level, "token: TPM key not made (%08x)\n", e.code());
        VXLX_throw(error_tpm_key_failed);
    }
}

void VXLX_token::drop_tpm_key(VXTOK_user* user, VXLX_auth_data& key) {
    VXLX_token_data& r = record();
    try {
        r.state = VXLX_TOKEN_STATE_HOST_KEY;
        seal_logon_secret(key);
        vxlx::secure_zero(r.wrapped_key, sizeof r.wrapped_key);
        vxlx::secure_zero(r.bound_secret, sizeof r.bound_secret);
        r.wrapped_key_length = r.bound_secret_length = 0;
        save_token_data(user);
    } catch (const VXLX_error& e) {
        r.state = VXLX_TOKEN_STATE_TPM;
        tracer_.trace(trace_level, "token: TPM key not dropped (%08x)\n", e.code());
    }
}

void VXLX_token::seal_logon_secret(VXLX_auth_data& key) {
    VXLX_token_data& r = record();
    if (r.state == VXLX_TOKEN_STATE_TPM) {
        r.bound_secret_length = tpm().encrypt(r.wrapped_key, r.wrapped_key_length, r.unlock_secret,
                                              r.unlock_secret_length, r.bound_secret,
                                              VXLX_TOKEN_BLOB_SIZE);
        const std::uint16_t length = r.unlock_secret_length;
        vxlx::secure_zero(r.unlock_secret, sizeof r.unlock_secret);
        r.unlock_secret_length = length;
        r.sealed = 1;
    } else if (!r.sealed) {
        host_->crypt_with_key(r.algorithm_id, 1, 0, &key, r.unlock_secret, r.unlock_secret_length);
        r.sealed = 1;
    }
}

void VXLX_token::unseal_logon_secret(VXTOK_user*, VXLX_auth_data& secret, VXLX_auth_data& key) {
    VXLX_token_data& r = record();
    if (r.state == VXLX_TOKEN_STATE_TPM) {
        const UsageSecret usage(key);
        const DWORD length = tpm().decrypt(usage.text(), r.wrapped_key, r.wrapped_key_length,
                                           r.bound_secret, r.bound_secret_length, r.unlock_secret,
                                           r.unlock_secret_length);
        r.unlock_secret_length = std::uint16_t(length);
        r.sealed = 0;
    } else if (r.sealed) {
        host_->crypt_with_key(r.algorithm_id, 0, 0, &key, r.unlock_secret, r.unlock_secret_length);
        r.sealed = 0;
    }
    secret.set_data(r.unlock_secret, r.unlock_secret_length);
}
