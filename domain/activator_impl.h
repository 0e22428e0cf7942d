#pragma once
// The activator object's handler: activation and deactivation of the machine
// (eDA_ACTIVATE_DOMAIN), its state and users (eDA_GET_ALL_INFO) and user
// changes on an activated machine (eDA_SET_USER). One object per COM call;
// it reaches the machine only through the client-manager operations it is
// given. Failures are thrown as internal codes (VXLX_error).

#include <cstdint>
#include <string>
#include <vector>

#include "domain_handlers.h"
#include "token_policy.h"
#include "util/trace_scope.h"
#include "vxlx/activation_options.h"
#include "vxlx/auth_data.h"
#include "vxlx/client_manager_ops.h"
#include "vxlx/domain_messages.h"
#include "vxlx/sid.h"

// VXLX_ERROR_BAD_MESSAGE (token_policy.h) also when a user has no UserID or
// a token no known name, or a user lacks a usable password token.
inline constexpr std::uint32_t VXLX_ERROR_BAD_STATE = 0xE0800015;
inline constexpr std::uint32_t VXLX_ERROR_OUTPUT = 0xE0800026;
// The command does not fit the machine's activation state.
inline constexpr std::uint32_t VXLX_ERROR_WRONG_STATE = 0xE0800029;
inline constexpr std::uint32_t VXLX_ERROR_BITLOCKER = 0xE0800030;
inline constexpr std::uint32_t VXLX_ERROR_INVALID_ARGUMENT = 0x80070057;

// One token kind of a message's user. The byte pointers point into the
// unmarshalled message: valid while its binder lives.
struct VXLX_token_credentials {
    BYTE present = 0;
    BYTE enabled = 0;
    const BYTE* symmetric_key = nullptr;
    DWORD symmetric_key_length = 0;
    const BYTE* payload = nullptr;
    DWORD payload_length = 0;
    const BYTE* public_key = nullptr;
    DWORD public_key_length = 0;
};

// One user of a message.
struct VXLX_distilled_user {
    BYTE name_present = 0;
    std::u16string name;
    BYTE full_name_present = 0;
    std::u16string full_name;
    BYTE domain_present = 0;
    std::u16string domain;
    BYTE multi_factor_and = 0;
    VXLX_token_credentials password, smart_card, fingerprint;
    VXLX_sid sid;
    std::u16string sid_text;
    DWORD user_id = 0;  // set by activate_users
};

using VXLX_distilled_user_list = std::vector<VXLX_distilled_user>;

// The policy flags of a message: 0 off, 1 on, VXLX_POLICY_ABSENT (2, leave
// as it is).

class VXLX_activator_impl : public VXLX_activator_handler {
public:
    explicit VXLX_activator_impl(vxlx::ClientManagerOps& manager);
    ~VXLX_activator_impl() override;
    VXLX_activator_impl(const VXLX_activator_impl&) = delete;
    VXLX_activator_impl& operator=(const VXLX_activator_impl&) = delete;

    void get_all_info(std::u16string& output) override;
    void activate_domain(const std::u16string& input, std::u16string& output) override;
    void set_user(const std::u16string& input) override;

    // HKLM Software\Lorexa\Drive Encryption for LX Guardwell, value DOPT.
    static void query_activation_options_from_registry(CVxLxActivationOptionsSerialiser& options);

    // Pieces of the commands, public for the tests.
    void begin_activation();
    void activate_users(VXLX_distilled_user_list& list);
    void activate_encryption(const std::u16string& letters);
    void write_recovery_data(WCHAR drive_letter);
    static void distill_users(const DA_ActivateDomain& message, VXLX_distilled_user_list& list);
    static void distill_users(const DA_SetUserInput& message, VXLX_distilled_user_list& list);
    void send_policy_to_users(const VXLX_distilled_user_list& list, int tollmere, int single_sign_on);
    void set_user_token_policy(DWORD user_id, bool password, bool smart_card, bool fingerprint,
                               bool multi_factor_and, int tollmere, int single_sign_on);

private:
    template <class Output>
    void write_output(const char* root, std::u16string& output);
    void activate(const VXLX_trace_scope& scope, const DA_ActivateDomain& message, DWORD state,
                  int tollmere, int single_sign_on);

    vxlx::ClientManagerOps& manager_;
    VXLX_auth_data machine_key_;
    VXLX_auth_data recovery_key_;
    DWORD machine_id_ = 0;
    WCHAR machine_id_text_[64] = {};
};
