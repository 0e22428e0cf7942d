// The recording client-manager operations.

#include "support/fake_client_manager.h"

#include <algorithm>
#include <cstring>

#include "vxlx/error.h"
#include "vxlx/sid.h"
#include "vxlx/user_list.h"

namespace {

std::u16string text_of(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(); }

std::vector<std::uint8_t> bytes_of(const void* data, std::size_t length) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    return b ? std::vector<std::uint8_t>(b, b + length) : std::vector<std::uint8_t>();
}

}  // namespace

void FakeClientManager::enter(const std::string& call) {
    calls.push_back(call);
    const auto failure = failures_.find(call);
    if (failure != failures_.end() && failure->second != 0) VXLX_throw(failure->second);
}

bool FakeClientManager::called(const std::string& call) const {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

DWORD FakeClientManager::get_activation_state() {
    enter("get_activation_state");
    return activation_state;
}

void FakeClientManager::get_drive_list(VXLX_drive_list& list) {
    enter("get_drive_list");
    list = drive_list;
}

void FakeClientManager::get_crypt_letters(VXLX_crypt_letter* table, DWORD room) {
    enter("get_crypt_letters");
    std::memcpy(table, crypt_letters, std::min<DWORD>(room, VXLX_CRYPT_LETTER_COUNT) * sizeof *table);
}

// In the list's order (each new entry goes in front, so add from the back).
void FakeClientManager::get_user_list(VXLX_user_list& list) {
    enter("get_user_list");
    const std::size_t count = users.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i == user_list_fails_after) VXLX_throw(user_list_fail_code);
        const User& u = users[count - 1 - i];
        list.add_user_entry(u.id, u.logon_name.c_str(), u.sid.empty() ? nullptr : u.sid.data(),
                            u.sid.size(), u.domain.c_str(), u.token_type);
    }
}

DWORD FakeClientManager::add_user(const WCHAR* logon_name, const WCHAR* display_name,
                                  const WCHAR* domain, const VXLX_sid& sid,
                                  const BYTE* credential_key, DWORD credential_key_length,
                                  const BYTE* credential_blob, DWORD credential_blob_length,
                                  DWORD tpm_flag) {
    enter("add_user");
    last_logon_name = text_of(logon_name);
    last_display_name = text_of(display_name);
    last_domain = text_of(domain);
    last_sid = bytes_of(sid.get_sid(), sid.get_sid_length());
    last_credential_key = bytes_of(credential_key, credential_key_length);
    last_credential_blob = bytes_of(credential_blob, credential_blob_length);
    last_tpm_flag = tpm_flag;
    return added_user_id;
}

DWORD FakeClientManager::get_machine_attribute() {
    enter("get_machine_attribute");
    return machine_attribute;
}

void FakeClientManager::get_vxfs_root(WCHAR* root) {
    enter("get_vxfs_root");
    std::memcpy(root, vxfs_root.c_str(), (vxfs_root.size() + 1) * sizeof(WCHAR));
}

void FakeClientManager::crypt_with_disk_key(DWORD, DWORD direction, DWORD, void* buffer,
                                            DWORD length) {
    enter("crypt_with_disk_key");
    last_crypt_data = bytes_of(buffer, length);
    last_values = direction;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (DWORD i = 0; i < length; ++i) bytes[i] ^= crypt_xor;
}

BYTE FakeClientManager::get_recovery_partition(DWORD* flag) {
    enter("get_recovery_partition");
    if (flag) *flag = factory_image;
    return recovery_letter;
}

DWORD FakeClientManager::get_boot_logon_user() {
    enter("get_boot_logon_user");
    return boot_logon_user;
}

void FakeClientManager::set_user_token_properties(DWORD user_id, DWORD values, DWORD mask,
                                                  const BYTE*, DWORD, const BYTE*, DWORD, DWORD,
                                                  DWORD, const VXLX_auth_record*) {
    enter("set_user_token_properties");
    last_user_id = user_id;
    last_values = values;
    last_mask = mask;
}

DWORD FakeClientManager::check_password_keyboard(const WCHAR* password, WCHAR*, DWORD) {
    enter("check_password_keyboard");
    last_password = text_of(password);
    return password_typeable;
}

void FakeClientManager::remove_user(DWORD user_id, DWORD) {
    enter("remove_user");
    last_user_id = user_id;
}

void FakeClientManager::edit_user(const VXLX_sid& sid, const WCHAR* new_name,
                                  const WCHAR* display_name, const WCHAR* domain) {
    enter("edit_user");
    last_sid = bytes_of(sid.get_sid(), sid.get_sid_length());
    last_logon_name = text_of(new_name);
    last_display_name = text_of(display_name);
    last_domain = text_of(domain);
}

void FakeClientManager::read_user_auth_record(DWORD user_id, VXLX_auth_record& record) {
    enter("read_user_auth_record");
    for (const User& u : users) {
        if (u.id == user_id) {
            record = u.auth_record;
            return;
        }
    }
    VXLX_throw(0xE0800009);
}
