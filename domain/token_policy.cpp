// The domain handlers' shared checks and the token policy's bits.

#include "token_policy.h"

#include "manager/client_manager_activation.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"

// Three guards throw the error code that fails a command, so a handler gets past them only with a
// readable version, a manager and a fitting activation state. The last function packs policy flags
// into one value and one mask for a single manager call.
void VXLX_check_message_version(const VXLX_trace_scope& scope, unsigned version) {
    if (version == VXLX_MESSAGE_VERSION) return;
    scope.print("incorrect XML version %d", static_cast<int>(version));
    VXLX_throw(VXLX_ERROR_BAD_MESSAGE);
}

vxlx::ClientManagerOps& VXLX_require_client_manager(vxlx::ClientManagerOps* manager) {
    if (!manager) VXLX_throw(VXLX_ERROR_NO_CLIENT_MANAGER);
    return *manager;
}

void VXLX_require_activated(vxlx::ClientManagerOps& manager, bool deactivating_too) {
    const DWORD state = manager.get_activation_state();
    if (state == VXLX_ACTIVATION_ACTIVE ||
        (deactivating_too && state == VXLX_ACTIVATION_DEACTIVATING))
        return;
    VXLX_throw(VXLX_ERROR_NOT_ACTIVATED);
}

void VXLX_set_user_token_policy(const VXLX_trace_scope& scope, vxlx::ClientManagerOps& manager,
                                DWORD user_id, bool password, bool smart_card, bool fingerprint,
                                bool multi_factor_and, int tollmere, int single_sign_on) {
    // Adding works like OR because the constants share no bits. Password and smart card with the
    // multi-factor rule give 0x40 + 0x1002 + 0x2004 = 0x3046.
    DWORD value = (multi_factor_and ? VXLX_TOKEN_MULTI_FACTOR_AND : 0) +
                  (password ? VXLX_TOKEN_PASSWORD : 0) + (smart_card ? VXLX_TOKEN_SMART_CARD : 0) +
                  (fingerprint ? VXLX_TOKEN_FINGERPRINT : 0) +
                  (tollmere == 1 ? VXLX_TOKEN_TOLLMERE : 0) +
                  (single_sign_on == 1 ? VXLX_TOKEN_SINGLE_SIGN_ON : 0);
    // 0x704E is the sum of the multi-factor, password, smart card and fingerprint constants, so a
    // false flag among these is in the mask but not in the value.
    DWORD mask = VXLX_TOKEN_POLICY_MASK;
    // A flag of 0 still widens the mask, here to 0xF04E, with the value bit left 0; that is how 0
    // differs from VXLX_POLICY_ABSENT.
    if (single_sign_on != VXLX_POLICY_ABSENT) mask += VXLX_TOKEN_SINGLE_SIGN_ON;
    if (tollmere != VXLX_POLICY_ABSENT) mask += VXLX_TOKEN_TOLLMERE;
    scope.print("setting properties for user 0x%08lX to 0x%08lX, mask 0x%08lX",
                static_cast<unsigned long>(user_id), static_cast<unsigned long>(value),
                static_cast<unsigned long>(mask));
    manager.set_user_token_properties(user_id, value, mask, nullptr, 0, nullptr, 0, 0, 0, nullptr);
}
