#pragma once
// What the domain handlers share: their internal codes, the checks each
// command makes first (message version, client manager, activation state),
// the search for this domain's entry in a message, and the token property
// bits with the one place that turns a user's token policy into a value and
// mask for the client manager.

#include <cstdint>
#include <string_view>
#include <vector>

#include "ob_error.h"
#include "vxlx/client_manager_ops.h"

class VXLX_trace_scope;

// A message of the wrong version or that the binding cannot read.
inline constexpr std::uint32_t VXLX_ERROR_BAD_MESSAGE = 0xE0800003;
// The application context has no client manager.
inline constexpr std::uint32_t VXLX_ERROR_NO_CLIENT_MANAGER = 0xE0800026;
// A token name outside the message's enumeration.
inline constexpr std::uint32_t VXLX_ERROR_UNKNOWN_TOKEN_NAME = 0xE080000A;
// The user the drive encryption service names is not enrolled.
inline constexpr std::uint32_t VXLX_ERROR_USER_NOT_IN_LIST = 0xE0800010;
// A SID that cannot be given in its string form.
inline constexpr std::uint32_t VXLX_ERROR_SID_CONVERSION = 0xE0800001;

// The only message version the handlers accept and write.
inline constexpr unsigned VXLX_MESSAGE_VERSION = 5;
// This authentication domain's name in the messages; compared exactly.
inline constexpr char16_t VXLX_DOMAIN_NAME[] = u"KRD";

// Token property bits (value and mask of set_user_token_properties).
inline constexpr DWORD VXLX_TOKEN_MULTI_FACTOR_AND = 0x40;
inline constexpr DWORD VXLX_TOKEN_TOLLMERE = 0x100;
inline constexpr DWORD VXLX_TOKEN_PASSWORD = 0x1002;
inline constexpr DWORD VXLX_TOKEN_SMART_CARD = 0x2004;
inline constexpr DWORD VXLX_TOKEN_FINGERPRINT = 0x4008;
inline constexpr DWORD VXLX_TOKEN_SINGLE_SIGN_ON = 0x8000;
// The bits every token policy sets or clears.
inline constexpr DWORD VXLX_TOKEN_POLICY_MASK = 0x704E;
// A Tollmere or single sign-on flag of 2: the policy is absent from the
// message, so the user's bit stays as it is.
inline constexpr int VXLX_POLICY_ABSENT = 2;

// Traces "incorrect XML version %d" and throws VXLX_ERROR_BAD_MESSAGE
// unless `version` is VXLX_MESSAGE_VERSION.
void VXLX_check_message_version(const VXLX_trace_scope& scope, unsigned version);
// The manager, or VXLX_ERROR_NO_CLIENT_MANAGER when there is none.
vxlx::ClientManagerOps& VXLX_require_client_manager(vxlx::ClientManagerOps* manager);
// VXLX_ERROR_NOT_ACTIVATED unless the machine is activated or, when
// `deactivating_too`, deactivating.
void VXLX_require_activated(vxlx::ClientManagerOps& manager, bool deactivating_too);

// Whether a domain list of a message holds this domain's entry.
template <class Domain>
bool VXLX_names_this_domain(const std::vector<Domain>& domains) {
    for (const Domain& domain : domains) {
        if (std::u16string_view(domain.Name) == VXLX_DOMAIN_NAME) return true;
    }
    return false;
}

// Sets the user's token policy: the three token kinds and the multi-factor
// rule always, the Tollmere and single sign-on bits only when their flag is
// 0 or 1 (VXLX_POLICY_ABSENT leaves them). Traces "setting properties for
// user 0x%08lX to 0x%08lX, mask 0x%08lX" under `scope`.
void VXLX_set_user_token_policy(const VXLX_trace_scope& scope, vxlx::ClientManagerOps& manager,
                                DWORD user_id, bool password, bool smart_card, bool fingerprint,
                                bool multi_factor_and, int tollmere = VXLX_POLICY_ABSENT,
                                int single_sign_on = VXLX_POLICY_ABSENT);
