#pragma once
// A recording stand-in for the client-manager operations (vxlx::ClientManagerOps):
// every call is logged by name, answers come from public fields, and any
// operation can be scripted to throw. Tests of the service's pipe handlers,
// the domain service and the console use it in place of the real manager.

#include <cstdint>
#include <map>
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

    // What the calls were given.
    std::vector<std::string> calls;
    std::vector<std::uint8_t> last_credential_key, last_credential_blob, last_crypt_data;
    std::u16string last_logon_name, last_display_name, last_domain, last_password;
    std::vector<std::uint8_t> last_sid;
    DWORD last_user_id = 0, last_values = 0, last_mask = 0, last_tpm_flag = 0;

    // `call` throws `code` from now on (0 removes it).
    void fail(const std::string& call, std::uint32_t code) { failures_[call] = code; }
    bool called(const std::string& call) const;

    DWORD get_activation_state() override;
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

private:
    void enter(const std::string& call);
    std::map<std::string, std::uint32_t> failures_;
};
