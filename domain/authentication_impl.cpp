// The authentication status handler.

#include "authentication_impl.h"

#include <cstdint>

#include "token_policy.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/pipe_client.h"
#include "vxlx/pipe_records.h"
#include "vxlx/secure.h"
#include "vxlx/user_list.h"
#include "vxlx/xml_binder.h"
#include "win32/errors.h"
#include "win32/security.h"
#include "win32/time.h"

namespace {

using AuthUser = QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy_User;
using AuthTokens = QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy_User_Tokens;

// Factor bits of the token's words (tried, passed).
constexpr DWORD factor_password = 0x2;
constexpr DWORD factor_smart_card = 0x4;
constexpr DWORD factor_fingerprint = 0x8;
// Read from the passed word alone: unlike the three factors above, this one needs no bit in the
// tried word to be reported as Passed.
constexpr DWORD factor_tollmere_passed = 0x20;

// A passed bit counts only where the tried bit is set as well. Tried 0x6 with passed 0x2 gives
// Passed for bit 0x2 and Failed for bit 0x4, while tried 0x0 with passed 0xE gives NotVerified for
// all three.
int factor_status(DWORD tried, DWORD passed, DWORD bit) {
    if (!(tried & bit)) return tokenAuthStatusValue_NotVerified;
    return (passed & bit) ? tokenAuthStatusValue_Passed : tokenAuthStatusValue_Failed;
}

// Appends the same four tokens in the same order whatever the words hold. With tried 0xE and
// passed 0x26, bit 0x20 is set, so the password is NotVerified although its own bit passed, the
// smart card is Passed and the fingerprint Failed.
void fill_tokens(AuthTokens& tokens, DWORD tried, DWORD passed) {
    const bool tollmere = (passed & factor_tollmere_passed) != 0;
    const int statuses[][2] = {
        {tokenNameValue_Password, tollmere ? tokenAuthStatusValue_NotVerified
                                           : factor_status(tried, passed, factor_password)},
        {tokenNameValue_SmartCard, factor_status(tried, passed, factor_smart_card)},
        {tokenNameValue_Fingerprint, factor_status(tried, passed, factor_fingerprint)},
        {tokenNameValue_Tollmere,
         tollmere ? tokenAuthStatusValue_Passed : tokenAuthStatusValue_NotVerified},
    };
    for (const auto& [name, status] : statuses) {
        tokens.Token.emplace_back();
        tokens.Token.back().Name = name;
        tokens.Token.back().AuthStatus = status;
    }
}

std::u16string string_sid(const VXLX_trace_scope& scope, const VXLX_user_entry& entry) {
    WCHAR* text = nullptr;
    if (!ConvertSidToStringSidW(entry.get_entry_sid(), &text)) {
        // The last error is read while the arguments are evaluated, before print could change it.
        scope.print("failed to convert SID, last error = %ld, sid = %x",
                    static_cast<long>(GetLastError()),
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(entry.get_entry_sid())));
        VXLX_throw(VXLX_ERROR_SID_CONVERSION);
    }
    // ConvertSidToStringSidW hands over a LocalAlloc block, so the text is copied out and the
    // block must go back through LocalFree.
    std::u16string copy(text);
    LocalFree(text);
    return copy;
}

// Builds a client for each call, so a retry does not reuse the one that failed.
DWORD ask_service() { return VXLX_pipe_client().get_boot_logon_user(); }

}  // namespace

// An empty query is replaced by ask_service here, which lets boot_logon_user call query_ without
// testing it.
VXLX_authentication_impl::VXLX_authentication_impl(vxlx::ClientManagerOps* manager,
                                                   VXLX_boot_logon_query query)
    : manager_(manager), query_(query ? std::move(query) : VXLX_boot_logon_query(ask_service)) {
    VXLX_trace_scope scope("VXLX_authentication_impl::VXLX_authentication_impl");
}

VXLX_authentication_impl::~VXLX_authentication_impl() {
    VXLX_trace_scope scope("VXLX_authentication_impl::~VXLX_authentication_impl");
}

// The drive encryption service may still be starting after boot: while its
// pipe does not exist the ask is repeated. Every other failure, a busy pipe
// among them, is thrown at once, and so is the last try's.
DWORD VXLX_authentication_impl::boot_logon_user() const {
    // Left only by the return or the rethrow. Fifteen tries have fourteen sleeps of 2000 ms
    // between them, so the caller can be held for 28 seconds plus the time of the asks.
    for (int attempt = 1;; ++attempt) {
        try {
            return query_();
        } catch (const VXLX_error& error) {
            // Taken first, before another call can overwrite it. The error code alone cannot
            // decide, since a busy pipe throws the same one with a different last error.
            const DWORD last_error = GetLastError();
            if (error.code() != VXLX_PIPE_ERR_NO_SERVER || last_error != ERROR_FILE_NOT_FOUND ||
                attempt == VXLX_BOOT_LOGON_TRIES)
                throw;
            Sleep(VXLX_BOOT_LOGON_RETRY_MS);
        }
    }
}

void VXLX_authentication_impl::get_auth_boot_status(std::u16string& output) {
    VXLX_trace_scope scope("VXLX_authentication_impl::get_auth_boot_status");
    vxlx::ClientManagerOps& manager = VXLX_require_client_manager(manager_);
    // Checked before the service is asked, so a machine in the wrong state causes neither pipe
    // traffic nor the retry wait.
    VXLX_require_activated(manager, true);
    const DWORD user_id = boot_logon_user();

    VXLX_user_list users;
    manager.get_user_list(users);
    const VXLX_user_entry* entry = users.find_user_by_id(user_id);
    if (!entry) {
        scope.print("preboot user not in list");
        VXLX_throw(VXLX_ERROR_USER_NOT_IN_LIST);
    }
    DWORD tried = 0, passed = 0;
    manager.get_user_token_info(user_id, &tried, &passed);

    // The message is linked by plain pointers to the locals below (domain, id, name, tokens,
    // payload), so they must all stay in scope until marshal returns.
    QS_GetAuthStatusOutput message;
    message.Version = VXLX_MESSAGE_VERSION;
    SimpleDomainPolicySingleDomain domain;
    domain.Domain.Name = VXLX_DOMAIN_NAME;
    message.SystemPolicy.DomainPolicy = &domain;

    UserType id;
    id.SID = string_sid(scope, *entry);
    vx_wide_string name(entry->get_entry_logon_name());
    vx_wide_string nt_domain(entry->get_entry_domain());
    id.Name = &name;
    id.NTDomain = &nt_domain;
    AuthTokens tokens;
    fill_tokens(tokens, tried, passed);

    // The payload is key material: it stays in wiped memory and only its
    // length is traced.
    vxlx::SecureBytes payload_bytes;
    // Fetched last, so that an unknown user or a failed SID conversion ends the call before any
    // key material is in memory.
    manager.get_user_token_data(user_id, payload_bytes);
    scope.print("Payload from manager %ld bytes\n", static_cast<long>(payload_bytes.size()));
    vx_base64_bytes payload;
    // Without bytes the payload keeps its default pointer and size, but user.Payload is still set
    // to it. Otherwise it borrows the buffer, which must not be resized before marshal.
    if (!payload_bytes.empty()) {
        payload.__ptr = payload_bytes.data();
        payload.__size = static_cast<int>(payload_bytes.size());
    }

    QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy users_policy;
    users_policy.User.emplace_back();
    AuthUser& user = users_policy.User.back();
    user.UserID = &id;
    user.Tokens = &tokens;
    user.Payload = &payload;
    message.SystemPolicy.UserPolicy = &users_policy;

    VXLX_xml_binder<QS_GetAuthStatusOutput> binder(message, "QS_GetAuthStatusOutput");
    // The first use of output: a failure in any earlier step leaves the caller's text as it was.
    binder.marshal(output);
}
