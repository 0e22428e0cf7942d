#pragma once
// The client-manager operations a host of the library runs per request: the
// service's pipe handlers, the domain service's handlers and the console
// reach the client manager through this interface, so their tests put a
// recording fake in its place. VXLX_client_manager implements it; each
// operation keeps the contract of the member of the same name there.

#include "vxlx/crypt_letter.h"
#include "vxlx/secure.h"
#include "win32/types.h"

class VXLX_auth_data;
class VXLX_sid;
class VXLX_user_list;
struct VXLX_auth_record;
struct VXLX_drive_list;

namespace vxlx {

class ClientManagerOps {
public:
    virtual ~ClientManagerOps() = default;

    virtual DWORD get_activation_state() = 0;
    // The activation state with a detail no state defines yet: `detail` is
    // left as the caller set it.
    virtual DWORD get_activation_state_ex(DWORD& detail) = 0;
    virtual void get_drive_list(VXLX_drive_list& list) = 0;
    virtual void get_crypt_letters(VXLX_crypt_letter* table, DWORD room) = 0;
    virtual void get_user_list(VXLX_user_list& list) = 0;
    virtual DWORD add_user(const WCHAR* logon_name, const WCHAR* display_name,
                           const WCHAR* domain, const VXLX_sid& sid, const BYTE* credential_key,
                           DWORD credential_key_length, const BYTE* credential_blob,
                           DWORD credential_blob_length, DWORD tpm_flag) = 0;
    virtual DWORD get_machine_attribute() = 0;
    // `root` holds 260 characters.
    virtual void get_vxfs_root(WCHAR* root) = 0;
    virtual void crypt_with_disk_key(DWORD algorithm_id, DWORD direction, DWORD unused,
                                     void* buffer, DWORD length) = 0;
    virtual BYTE get_recovery_partition(DWORD* factory_image) = 0;
    virtual DWORD get_boot_logon_user() = 0;
    virtual void set_user_token_properties(DWORD user_id, DWORD values, DWORD mask,
                                           const BYTE* credential_key, DWORD key_length,
                                           const BYTE* credential_blob, DWORD blob_length,
                                           DWORD value_20, DWORD value_24,
                                           const VXLX_auth_record* record) = 0;
    // 1 when every character can be typed at pre-boot, else 0; the keyboard's
    // name into `name` (`name_size` characters) when given.
    virtual DWORD check_password_keyboard(const WCHAR* password, WCHAR* name,
                                          DWORD name_size) = 0;
    virtual void remove_user(DWORD user_id, DWORD allow_remote) = 0;
    virtual void edit_user(const VXLX_sid& sid, const WCHAR* new_name, const WCHAR* display_name,
                           const WCHAR* domain) = 0;
    // Local access: the user's stored authentication data record (attribute
    // 0x80400008) as stored, encrypted under the disk key.
    virtual void read_user_auth_record(DWORD user_id, VXLX_auth_record& record) = 0;

    // ---- the domain service's handlers

    virtual bool has_local_access() const noexcept = 0;
    // Written before begin_activation; the locale the VXFS gets.
    virtual void set_keyboard_layout_id(WORD layout_id) = 0;
    virtual void begin_activation(const WCHAR* first_text, const WCHAR* second_text,
                                  VXLX_auth_data& machine_key, VXLX_auth_data& recovery_key) = 0;
    virtual void finalise_activation() = 0;
    virtual void abandon_activation() = 0;
    virtual void deactivate() = 0;
    virtual void reactivate() = 0;
    virtual void set_crypt_letters(const VXLX_crypt_letter* letters, DWORD count) = 0;
    // The text into `buffer` (`capacity` characters); returns the CRC-32 id.
    virtual DWORD get_machine_id(WCHAR* buffer, DWORD capacity) = 0;
    virtual void store_machine_id(DWORD mid, DWORD dbid) = 0;
    virtual bool read_tpm_policy() = 0;
    virtual DWORD get_user_token_state(DWORD user_id) = 0;
    virtual void get_user_token_info(DWORD user_id, DWORD* first_value, DWORD* second_value) = 0;
    virtual void get_user_token_data(DWORD user_id, vxlx::SecureBytes& data) = 0;

    // ---- the console's pages

    virtual void write_tpm_policy(bool enabled) = 0;
    virtual bool is_tpm_active() = 0;
    virtual void get_recovery_records(VXLX_auth_data& machine_key,
                                      VXLX_auth_data* recovery_key) = 0;
    virtual bool is_tpm_available() = 0;
};

}  // namespace vxlx
