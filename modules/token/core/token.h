#pragma once
// VXLX_token: the multi-factor token object the module hands out (token type
// 0x01008004). Its constant slots, the slots that ask its parts, the record
// operations over the module's one record, and the logon callback. Logon,
// enrolment and the control codes build on the record operations.
//
// Each object makes its own parts with its own host; the record, the count
// of live objects and the current user are the module's (token_module_state.h),
// and the record is cleared when the first object is made and when the last
// one goes. Thread-safe: every operation that touches the module's record
// holds the module's lock (token_module_state.h); a logon releases it while
// its callback waits for a person.

#include <memory>

#include "core/password_factor.h"
#include "core/token_data.h"
#include "core/token_parts.h"
#include "core/token_tracer.h"
#include "vxlx/token_logon.h"

class VXLX_auth_data;

inline constexpr DWORD VXLX_TOKEN_VERSION = 0x04000E00;
inline constexpr INT VXLX_TOKEN_MAX_PASSWORD_LENGTH = -1;  // no limit
inline constexpr DWORD VXLX_TOKEN_PASSWORD_HISTORY = 10;
inline constexpr DWORD VXLX_TOKEN_LIMITS = 0x00FF0000;
// What the slots of later work answer until they are built, and a record
// that is damaged.
inline constexpr DWORD VXLX_ERROR_TOKEN_NOT_SUPPORTED = 0xE0010003;
// Availability (get_availability).
inline constexpr INT VXLX_TOKEN_NO_TPM = 0;
inline constexpr INT VXLX_TOKEN_TPM_AVAILABLE = 1;
inline constexpr INT VXLX_TOKEN_TPM_PROTECTING = 2;

// The callback VXTOK_new installs: always cancels.
int default_logon_callback(VXTOK_host* host, VXTOK_logon_request* request);

class VXLX_token final : public VXTOK_logon_token {
public:
    // `host` is borrowed for the object's life. What the factory throws
    // passes to the caller, and then nothing is counted.
    VXLX_token(VXTOK_host* host, VXLX_token_part_factory& factory);
    ~VXLX_token();
    VXLX_token(const VXLX_token&) = delete;
    VXLX_token& operator=(const VXLX_token&) = delete;

    // --- VXTOK_token, in slot order ---
    DWORD get_version() override;
    DWORD get_type() override;
    DWORD get_capabilities() override;
    const WCHAR* get_prompt_name() override;
    const WCHAR* get_list_name() override;
    void* get_icon(void* reserved) override;
    INT get_max_password_length() override;
    DWORD get_password_history_size() override;
    DWORD get_limits() override;
    const WCHAR* get_default_password() override;
    // The card part's answer while the record enables the card factor, else 1.
    INT find_token(DWORD flags) override;
    // 0 without a present TPM; else 2 while the record asks for TPM
    // protection, else 1. What the presence check throws passes on.
    INT get_availability() override;
    void enrol(VXTOK_user* user, const WCHAR* password, DWORD flags) override;
    void reserved_slot_13(DWORD value) override;
    DWORD logon(VXTOK_user* user, DWORD flags) override;
    void logon_with_password(VXTOK_user* user, DWORD user_id, const WCHAR* password,
                             const WCHAR* new_password, DWORD flags, DWORD* delay) override;
    void reinitialise(VXTOK_user* user, VXLX_auth_data* key, const WCHAR* password,
                      DWORD flags) override;
    void reserved_slot_17(DWORD a, DWORD b, DWORD c) override;
    // Never throw: an error of the card part gives 0 or is dropped.
    DWORD get_event_mask() override;
    void set_event_sink(DWORD mask, VXLX_event_sink* sink) override;
    INT control(DWORD code, void* in, DWORD in_size, void* out, DWORD* out_size) override;
    // --- slot 21 ---
    void set_logon_callback(VXTOK_logon_callback callback) override;

    // --- the module's record (token_data.h) ---
    // Remembers the user as the module's current user and reads its token
    // data into the record. The user's errors pass on unchanged; a damaged
    // record throws 0xE0010003 and leaves the record cleared.
    void load_token_data(VXTOK_user* user);
    // Stores the record with its parts (time flag 1); 0xE080000C and nothing
    // stored unless the sealed flag is set. A plain part 2 is stored
    // encrypted under the user's key record (flag byte 2453); without a key
    // record it is not stored at all.
    void save_token_data(VXTOK_user* user);
    // A copy of part 2 in the clear (decrypted when it was loaded protected).
    vxlx::SecureBytes plain_payload(VXTOK_user* user);
    void check_token_data(DWORD user_id);
    // Resets this object's logged-on flag and clears the record.
    void clear_token_data() noexcept;
    // Runs the host's crypt_with_key 100 times over the 180 bytes at `data`
    // with the record's algorithm, `mode` (1 encrypts) and initial value 0.
    void protect_auth_data(DWORD mode, VXLX_auth_data* key, BYTE* data);
    // Copies the source's record to the record's key record, puts the token
    // tag over its last 16 bytes and protects it under `key`.
    void store_auth_data(VXLX_auth_data* source, VXLX_auth_data* key);

    // --- the unlock secret's protection (token_logon.cpp) ---
    // After a successful unlock with `key`: make a TPM key and bind the
    // secret (state 1 -> 2), drop the TPM key (2 -> 1), or seal it as it
    // stands; each saves the record.
    void update_tpm_protection(VXTOK_user* user, VXLX_auth_data& key);
    void create_tpm_key(VXTOK_user* user, VXLX_auth_data& key);
    void drop_tpm_key(VXTOK_user* user, VXLX_auth_data& key);
    // Protects the record's plain unlock secret: bound to the TPM key in
    // state 2, else encrypted under `key` with the host (once).
    void seal_logon_secret(VXLX_auth_data& key);
    // Recovers the plain secret into the record and into `secret`.
    void unseal_logon_secret(VXTOK_user* user, VXLX_auth_data& secret, VXLX_auth_data& key);

    VXLX_token_data& record();
    VXLX_tracer& tracer() { return tracer_; }
    VXTOK_host* host() const { return host_; }
    const VXLX_token_parts& parts() const { return parts_; }
    VXTOK_logon_callback logon_callback() const { return logon_callback_; }
    bool logged_on() const { return logged_on_ != 0; }

private:
    struct logon_work;
    bool card_enabled();
    void protect_stored_payload(VXTOK_user* user, vxlx::SecureBytes& stored);
    void load_and_check(VXTOK_user* user);
    INT control_auth_data(void* in, void* out, DWORD* out_size);
    INT control_state(void* in, void* out);
    INT control_properties(void* in);
    void set_properties(VXTOK_properties_request& request);
    INT control_info(void* in);
    INT control_data(DWORD code, void* in, void* out, DWORD* out_size);
    VXLX_tpm_part& tpm();
    // One attempt of logon (callback to unlock); the code it ended with.
    DWORD logon_attempt(VXTOK_user* user, logon_work& work);
    DWORD check_factors(VXTOK_user* user, logon_work& work);

    VXLX_host_tracer tracer_;
    VXTOK_host* host_;
    DWORD logged_on_ = 0;
    VXLX_token_parts parts_;
    VXTOK_logon_callback logon_callback_ = nullptr;
};
