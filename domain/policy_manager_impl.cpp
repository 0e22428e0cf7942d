// The policy manager's handler.

#include "policy_manager_impl.h"

#include "token_policy.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/sid.h"
#include "vxlx/user_list.h"
#include "vxlx/xml_binder.h"

namespace {

using PolicyUser = DPM_USCORESetAllPoliciesInput_SystemPolicy_UserPolicy_User;

// -1: the message has no single sign-on policy; else 1 enable, 0 disable.
int single_sign_on_value(const DPM_SetAllPoliciesInput& message) {
    // The policy is an optional element, null when the message does not have it. This must stay
    // distinct from 0, which clears the bit for every user.
    const auto* policy = message.SystemPolicy.OneStepLogonPolicy;
    if (!policy) return -1;
    return policy->Status.Command == statusValueToSet_Enable ? 1 : 0;
}

void set_user_policy(const VXLX_trace_scope& scope, vxlx::ClientManagerOps& manager,
                     const VXLX_user_list& users, const PolicyUser& user) {
    // Throws on a malformed SID, which ends the message. Only a well-formed SID without an
    // enrolled user is skipped below.
    const VXLX_sid sid(user.UserID.SID.c_str());
    const VXLX_user_entry* entry = users.find_user_by_sid(sid);
    if (!entry) {
        scope.print("user %S is not enrolled here, skipped", sid.get_string_sid());
        return;
    }
    // All three start as false for each user, so a token the message does not name is switched off
    // just like a disabled one. When a name occurs twice, the last entry counts.
    bool password = false, smart_card = false, fingerprint = false;
    for (const auto& token : user.Tokens.Token) {
        const bool enabled = token.Status == statusValue_Enabled;
        switch (token.Name) {
        case tokenNameValue_Password: password = enabled; break;
        case tokenNameValue_SmartCard: smart_card = enabled; break;
        case tokenNameValue_Fingerprint: fingerprint = enabled; break;
        default: break;  // Tollmere has no policy of its own here
        }
    }
    const DWORD user_id = entry->get_entry_user_id();
    scope.print("set token policy for user %ld", static_cast<long>(user_id));
    VXLX_set_user_token_policy(scope, manager, user_id, password, smart_card, fingerprint,
                               user.MultiFactorRule == multiFactorRuleValue_AND);
}

// Covers every user in the client manager's list, not just those named in the message. `value` is
// 0 or 1 here; the caller keeps -1 away.
void set_single_sign_on(const VXLX_trace_scope& scope, vxlx::ClientManagerOps& manager,
                        int value) {
    VXLX_user_list users;
    manager.get_user_list(users);
    for (const VXLX_user_entry* entry = users.next_user_entry(nullptr); entry;
         entry = users.next_user_entry(entry)) {
        const DWORD user_id = entry->get_entry_user_id();
        scope.print("set sso = %d for user %ld", value, static_cast<long>(user_id));
        // The mask holds the single sign-on bit alone, so the token policy bits written just
        // before stay as they are.
        manager.set_user_token_properties(user_id, value == 1 ? VXLX_TOKEN_SINGLE_SIGN_ON : 0,
                                          VXLX_TOKEN_SINGLE_SIGN_ON, nullptr, 0, nullptr, 0, 0, 0,
                                          nullptr);
    }
}

}  // namespace

void VXLX_policy_manager_impl::set_all_policies(const std::u16string& input) {
    VXLX_trace_scope scope("VXLX_policy_manager_impl::set_all_policies");
    // Outside the try block, so a missing client manager is thrown without the "exception thrown"
    // trace line.
    vxlx::ClientManagerOps& manager = VXLX_require_client_manager(manager_);
    try {
        DPM_SetAllPoliciesInput message;
        VXLX_xml_binder<DPM_SetAllPoliciesInput> binder(message, "DPM_SetAllPoliciesInput");
        binder.unmarshal(input.c_str());
        // The order of these checks decides what the host sees: a bad document or version is
        // reported on any machine, then the state, and the domain comes last.
        VXLX_check_message_version(scope, message.Version);
        // true also accepts a machine that is deactivating; the two Gets pass false.
        VXLX_require_activated(manager, true);
        const auto& policy = message.SystemPolicy;
        // A message for other domains counts as handled: the host gets success and no user is
        // touched.
        if (!VXLX_names_this_domain(policy.DomainPolicy.Domain)) return;

        scope.print("query user list");
        VXLX_user_list users;
        manager.get_user_list(users);
        scope.print("got user list");
        const int single_sign_on = single_sign_on_value(message);
        scope.print("sso = %d", single_sign_on);
        // The user part is optional, and a message without it can still carry the single sign-on
        // policy applied below.
        if (policy.UserPolicy) {
            for (const PolicyUser& user : policy.UserPolicy->User)
                set_user_policy(scope, manager, users, user);
        }
        // Runs after the users' own policies, so a failure among them leaves every single sign-on
        // bit unchanged.
        if (single_sign_on != -1) set_single_sign_on(scope, manager, single_sign_on);
    } catch (const VXLX_error& error) {
        scope.print("exception thrown rc=%x", static_cast<unsigned>(error.code()));
        // Rethrows the same error, so its code reaches the caller unchanged.
        throw;
    }
}

void VXLX_policy_manager_impl::get_all_policies(std::u16string& output) {
    VXLX_trace_scope scope("VXLX_policy_manager_impl::get_all_policies");
    // Both checks come before any output is produced; `output` is first handed over at marshal.
    VXLX_require_activated(VXLX_require_client_manager(manager_), false);
    DPM_GetAllPoliciesOutput message;
    message.Version = VXLX_MESSAGE_VERSION;
    auto& policy = message.SystemPolicy;
    policy.OneStepLogonPolicy.Status = statusValue_Enabled;
    policy.TollmerePolicy.Status = statusValue_Enabled;
    policy.TollmerePolicy.USBRequired.Status = statusValue_Enabled;
    policy.TollmerePolicy.SARMOverride.Status = statusValue_Enabled;
    policy.DomainPolicy.Domain.emplace_back();
    policy.DomainPolicy.Domain.back().Name = VXLX_DOMAIN_NAME;
    policy.DomainPolicy.Domain.back().Type = domainType_PreBoot;
    // Written under the activator's root name, as the suite host reads it.
    VXLX_xml_binder<DPM_GetAllPoliciesOutput> binder(message, "DA_GetAllPoliciesOutput");
    binder.marshal(output);
}

void VXLX_policy_manager_impl::get_capabilities(std::u16string& output) {
    VXLX_trace_scope scope("VXLX_policy_manager_impl::get_capabilities");
    VXLX_require_activated(VXLX_require_client_manager(manager_), false);
    DPM_GetCapabilitiesOutput message;
    message.Version = VXLX_MESSAGE_VERSION;
    message.Domains.Domain.Name = VXLX_DOMAIN_NAME;
    message.SystemCapabilities.OneStepLogonPolicy = supportedValue_Supported;
    auto& tokens = message.SystemCapabilities.TokenSupport.Tokens.Token;
    // Tollmere has to stay last: the version below is attached to whichever token is at the back.
    for (int name : {tokenNameValue_Password, tokenNameValue_SmartCard, tokenNameValue_Fingerprint,
                     tokenNameValue_Tollmere}) {
        tokens.emplace_back();
        tokens.back().Name = name;
    }
    // The token keeps a pointer to this variable and not a copy, so it must live until marshal has
    // run.
    int tollmere_version = versionType_1_5;
    tokens.back().Version = &tollmere_version;
    VXLX_xml_binder<DPM_GetCapabilitiesOutput> binder(message, "DPM_GetCapabilitiesOutput");
    binder.marshal(output);
}
