#pragma once
// A recording stand-in for the client-manager operations (vxlx::ClientManagerOps):
// a small scripted machine (activation state, users with their token flags,
// crypt letters, machine id) whose operations change it as the real manager
// would, one log of every call with its arguments, and a throw per operation.
// Tests of the service's pipe handlers, the domain service and the console
// use it in place of the real manager. The log may be written from several
// threads; everything else belongs to the test thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vxlx/auth_data.h"
#include "vxlx/client_manager_ops.h"
#include "vxlx/pipe_records.h"

class FakeClientManager : public vxlx::ClientManagerOps {
public:
    struct User {
        DWORD id;
        std::u16string logon_name;
        std::vector<std::uint8_t> sid;  // empty: none
        std::u16string domain;
        DWORD token_type;
        VXLX_auth_record auth_record;   // read_user_auth_record's answer
        DWORD token_flags = 0;          // get_user_token_state; set_user_token_properties
        DWORD token_info[2] = {};       // get_user_token_info
        std::vector<std::uint8_t> token_data = {};  // get_user_token_data
    };

    // One call: the operation's name and its arguments as text, in order and
    // separated by ", ": numbers "0x%x", texts in double quotes (UTF-8), a
    // SID as its "S-1-..." text, key and data buffers only as "<n bytes>",
    // null pointers as "null".
    struct Call {
        std::string name;
        std::string arguments;
        bool operator==(const Call&) const = default;
    };

    // Answers.
    DWORD activation_state = 2;
    VXLX_drive_list drive_list{};
    VXLX_crypt_letter crypt_letters[VXLX_CRYPT_LETTER_COUNT] = {};
    std::vector<User> users;
    // get_user_list fails after adding this many users (with `fail_code`).
    std::size_t user_list_fails_after = SIZE_MAX;
    std::uint32_t user_list_fail_code = 0;
    DWORD added_user_id = 7;
    DWORD machine_attribute = 0x04408001;
    std::u16string vxfs_root = u"\\\\.\\VaultrixFs\\Disk";
    BYTE recovery_letter = 'R';
    DWORD factory_image = 1;
    DWORD boot_logon_user = 3;
    DWORD password_typeable = 1;
    std::uint8_t crypt_xor = 0xA5;  // crypt_with_disk_key XORs every byte with it
    bool local_access = true;
    // deactivate's state when it starts from active (3: drives to decrypt).
    DWORD state_after_deactivate = 3;
    // begin_activation's keys.
    std::vector<std::uint8_t> machine_key = std::vector<std::uint8_t>(32, 0x4D);
    std::vector<std::uint8_t> recovery_key = std::vector<std::uint8_t>(32, 0x52);
    std::u16string machine_guid = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    DWORD machine_id = 0x1C291CA3;
    bool tpm_policy = false;         // read_tpm_policy; write_tpm_policy sets it
    bool tpm_active = false;
    bool tpm_available = true;
    // What get_user_token_state and the other per-user operations throw for
    // an id the list does not hold.
    std::uint32_t unknown_user_code = 0xE0800009;

    // The machine the calls changed.
    WORD keyboard_layout_id = 1033;
    DWORD stored_mid = 0, stored_dbid = 0;

    // What the calls were given, oldest first.
    std::vector<Call> calls;
    std::vector<std::uint8_t> last_credential_key, last_credential_blob, last_crypt_data;
    std::u16string last_logon_name, last_display_name, last_domain, last_password;
    std::vector<std::uint8_t> last_sid;
    DWORD last_user_id = 0, last_values = 0, last_mask = 0, last_tpm_flag = 0;

    // `call` throws `code` from now on (0 removes it).
    void fail(const std::string& call, std::uint32_t code) { failures_[call] = code; }
    bool called(const std::string& call) const;
    // The calls' names, oldest first.
    std::vector<std::string> call_names() const;
    // The user of the id, or null.
    User* find_user(DWORD user_id);

    DWORD get_activation_state() override;
    DWORD get_activation_state_ex(DWORD& detail) override;
    void get_drive_list(VXLX_drive_list& list) override;
    void get_crypt_letters(VXLX_crypt_letter* table, DWORD room) override;
    void get_user_list(VXLX_user_list& list) override;
    DWORD add_user(const WCHAR* logon_name, const WCHAR* display_name, const WCHAR* domain,
                   const VXLX_sid& sid, const BYTE* credential_key, DWORD credential_key_length,
                   const BYTE* credential_blob, DWORD credential_blob_length,
                   DWORD tpm_flag) override;
    DWORD get_machine_attribute() override;
    void get_vxfs_root(WCHAR* root) override;
    void crypt_with_disk_key(DWORD algorithm_id, DWORD direction, DWORD unused, void* buffer,
                             DWORD length) override;
    BYTE get_recovery_partition(DWORD* factory_image) override;
    DWORD get_boot_logon_user() override;
    void set_user_token_properties(DWORD user_id, DWORD values, DWORD mask,
                                   const BYTE* credential_key, DWORD key_length,
                                   const BYTE* credential_blob, DWORD blob_length,
                                   DWORD value_20, DWORD value_24,
                                   const VXLX_auth_record* record) override;
    DWORD check_password_keyboard(const WCHAR* password, WCHAR* name, DWORD name_size) override;
    void remove_user(DWORD user_id, DWORD allow_remote) override;
    void edit_user(const VXLX_sid& sid, const WCHAR* new_name, const WCHAR* display_name,
                   const WCHAR* domain) override;
    void read_user_auth_record(DWORD user_id, VXLX_auth_record& record) override;

    // The machine moves as the real one's would: begin_activation fills the
    // keys and makes it installing (1), finalise_activation installing ->
    // active (2; from none it throws 0xE0050001), abandon_activation
    // installing -> none, deactivate active -> state_after_deactivate,
    // reactivate deactivating (3) -> active; add_user, remove_user and
    // edit_user change the user list, set_user_token_properties a listed
    // user's token flags. has_local_access answers `local_access` and is not
    // logged (it cannot fail).
    bool has_local_access() const noexcept override;
    void set_keyboard_layout_id(WORD layout_id) override;
    void begin_activation(const WCHAR* first_text, const WCHAR* second_text,
                          VXLX_auth_data& machine_key, VXLX_auth_data& recovery_key) override;
    void finalise_activation() override;
    void abandon_activation() override;
    void deactivate() override;
    void reactivate() override;
    void set_crypt_letters(const VXLX_crypt_letter* letters, DWORD count) override;
    DWORD get_machine_id(WCHAR* buffer, DWORD capacity) override;
    void store_machine_id(DWORD mid, DWORD dbid) override;
    bool read_tpm_policy() override;
    DWORD get_user_token_state(DWORD user_id) override;
    void get_user_token_info(DWORD user_id, DWORD* first_value, DWORD* second_value) override;
    void get_user_token_data(DWORD user_id, vxlx::SecureBytes& data) override;

    // ---- the console's
    void write_tpm_policy(bool enabled) override;
    bool is_tpm_active() override;
    // Without `local_access`: 0xE0050016. Past installing the records hold
    // machine_key and recovery_key; before that they stay as they are.
    void get_recovery_records(VXLX_auth_data& machine_record,
                              VXLX_auth_data* recovery_record) override;
    bool is_tpm_available() override;

private:
    // Logs the call, then throws when the operation is scripted to.
    void enter(const std::string& call, std::string arguments = {});
    User& user(DWORD user_id);

    mutable std::mutex log_mutex_;
    std::map<std::string, std::uint32_t> failures_;
};
