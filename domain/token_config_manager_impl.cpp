// The token configuration handler.

#include "token_config_manager_impl.h"

#include "token_policy.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/sid.h"
#include "vxlx/user_list.h"
#include "vxlx/xml_binder.h"
#include "win32/errors.h"

namespace {

using ConfigUser = TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User;
using ConfigToken = TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User_Tokens_Token;

// Credential bytes as the client manager takes them: an absent or empty
// element is no data at all (null, 0).
struct Credential {
    const BYTE* bytes = nullptr;
    DWORD length = 0;

    Credential() = default;
    explicit Credential(const vx_base64_bytes* value) {
        // Pointer and size are tested together, so a non-null pointer with size 0 also ends as
        // null, 0, and the cast below never sees a negative size.
        if (value && value->__ptr && value->__size > 0) {
            // The bytes are borrowed from the parsed message, not copied, so a Credential may be
            // used only while that message lives.
            bytes = value->__ptr;
            length = static_cast<DWORD>(value->__size);
        }
    }
};

void set_token(const VXLX_trace_scope& scope, vxlx::ClientManagerOps& manager, DWORD user_id,
               const ConfigToken& token) {
    DWORD value = 0;
    Credential key, blob;
    switch (token.Name) {
    case tokenNameValueToSet_Password:
        scope.print("Setting password.\n");
        // 2, 4 and 8 are the low bits of VXLX_TOKEN_PASSWORD (0x1002), VXLX_TOKEN_SMART_CARD
        // (0x2004) and VXLX_TOKEN_FINGERPRINT (0x4008). The high bits 0x1000, 0x2000 and 0x4000
        // are in neither value nor mask here.
        value = 2;
        key = Credential(token.SymmetricKey);
        blob = Credential(token.Payload);
        break;
    case tokenNameValueToSet_SmartCard:
        scope.print("Setting smartcard.\n");
        value = 4;
        // Key stays null, 0 for a smart card, even when the element carries a symmetric key.
        blob = Credential(token.Payload);
        break;
    case tokenNameValueToSet_Fingerprint:
        scope.print("Setting fingerprint <no-op>.\n");
        // The break leads on to the manager call with value 8 and no credential bytes, while the
        // Tollmere case returns before it.
        value = 8;
        break;
    case tokenNameValueToSet_Tollmere:
        scope.print("Setting Tollmere <no-op>.\n");
        return;
    default:
        VXLX_throw(VXLX_ERROR_UNKNOWN_TOKEN_NAME);
    }
    scope.print("Calling set_user_token_properties to update the token.\n");
    manager.set_user_token_properties(user_id, value, value, key.bytes, key.length, blob.bytes,
                                      blob.length, 0, 0, nullptr);
}

void set_user(const VXLX_trace_scope& scope, vxlx::ClientManagerOps& manager,
              const VXLX_user_list& users, const VXLX_sid& process_user, const ConfigUser& user) {
    const VXLX_sid sid(user.UserID.SID.c_str());
    // Access is checked before enrolment, so another user's SID gives ERROR_ACCESS_DENIED without
    // local access even when that user is not enrolled.
    if (!sid.sid_equals(process_user) && !manager.has_local_access())
        VXLX_throw(ERROR_ACCESS_DENIED);
    const VXLX_user_entry* entry = users.find_user_by_sid(sid);
    if (!entry) {
        scope.print("user %S is not enrolled here, skipped", sid.get_string_sid());
        return;
    }
    if (!user.Tokens) {
        scope.print("user %S names no tokens, skipped", sid.get_string_sid());
        return;
    }
    for (const ConfigToken& token : user.Tokens->Token)
        set_token(scope, manager, entry->get_entry_user_id(), token);
}

}  // namespace

VXLX_token_config_manager_impl::VXLX_token_config_manager_impl(vxlx::ClientManagerOps* manager)
    : manager_(manager) {
    VXLX_trace_scope scope("VXLX_token_config_manager_impl::VXLX_token_config_manager_impl");
}

VXLX_token_config_manager_impl::~VXLX_token_config_manager_impl() {
    VXLX_trace_scope scope("VXLX_token_config_manager_impl::~VXLX_token_config_manager_impl");
}

void VXLX_token_config_manager_impl::set_user_token_credentials(const std::u16string& input) {
    VXLX_trace_scope scope("VXLX_token_config_manager_impl::set_user_token_credentials");
    std::uint32_t rc = 0;
    try {
        TCM_SetUserInput message;
        VXLX_xml_binder<TCM_SetUserInput> binder(message, "TCM_SetUserInput");
        binder.unmarshal(input.c_str());
        // The message is read and its version checked before the manager is required, so a bad
        // message is reported as such even when there is no client manager.
        VXLX_check_message_version(scope, message.Version);
        vxlx::ClientManagerOps& manager = VXLX_require_client_manager(manager_);
        VXLX_require_activated(manager, true);
        const auto& policy = message.SystemPolicy;
        // A message for another domain is not a failure: rc stays 0 and the command returns
        // normally.
        if (!VXLX_names_this_domain(policy.DomainPolicy.Domain)) {
            scope.print("Received message not destined for us");
        } else {
            VXLX_user_list users;
            // The list is fetched once per message, and the entries found by set_user belong to
            // it, so it has to outlive the loop.
            manager.get_user_list(users);
            VXLX_sid process_user;
            process_user.set_process_user_sid();
            for (const ConfigUser& user : policy.UserPolicy.User)
                set_user(scope, manager, users, process_user, user);
        }
    } catch (const VXLX_error& error) {
        // The code is kept rather than rethrown here so that the rc trace below also runs on
        // failure; the same code is thrown again after it.
        rc = error.code();
    }
    scope.print("set_user_token_credentials rc = %08lX", static_cast<unsigned long>(rc));
    if (rc != 0) VXLX_throw(rc);
}
