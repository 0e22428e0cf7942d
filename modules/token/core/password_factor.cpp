/*
 * Opens the key container in part 1 of a token record with the logon password, then hands its key
 * to the caller and stores the decrypted payload as part 2. Exceptions become result codes, and a
 * failure is also reported to the user if there is one.
 */
#include "core/password_factor.h"

#include <new>

#include "core/key_container.h"
#include "core/token_data.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/token_user.h"

namespace {

constexpr DWORD error_unexpected = 0xE0010000;

DWORD open_container(VXTOK_host& host, const WCHAR* password, VXLX_token_data& record,
                     VXLX_auth_data& key) {
    const auto part1 = record.part1();
    const VXLX_key_container container(&host, part1.data(), DWORD(part1.size()), true);
    const vxlx::SecureBytes token_key = container.unwrap_key(password);
    const vxlx::SecureBytes payload = container.decrypt_payload(password);
    // Outputs are written only after both decryptions, so a wrong password, which unwrap_key
    // reports by throwing, touches neither.
    key.set_data(token_key.data(), DWORD(token_key.size()));
    record.set_part2(payload);
    return 0;
}

}  // namespace

DWORD VXLX_password_factor::logon(VXTOK_user* user, const WCHAR* password,
                                  VXLX_token_data& record, VXLX_auth_data& key) {
    // Remains the answer for exceptions other than the two kinds translated below.
    DWORD result = error_unexpected;
    try {
        return open_container(host_, password, record, key);
    } catch (const VXLX_error& e) {
        result = e.code();
    } catch (const std::bad_alloc&) {
        result = VXLX_ERROR_OUT_OF_MEMORY;
    } catch (...) {
    }
    // The factor answers with its code whatever the report does.
    try {
        if (user != nullptr) {
            user->report_event(VXLX_EVENT_PASSWORD_FACTOR_FAILED, 0);
            user->set_state(2, 2);
        }
    } catch (...) {
    }
    return result;
}
