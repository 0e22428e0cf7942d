// The recording client-manager operations over a scripted machine.

#include "support/fake_client_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "manager/client_manager_activation.h"
#include "vxlx/error.h"
#include "vxlx/sid.h"
#include "vxlx/user_list.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace {

std::u16string text_of(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(); }

std::vector<std::uint8_t> bytes_of(const void* data, std::size_t length) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    return b ? std::vector<std::uint8_t>(b, b + length) : std::vector<std::uint8_t>();
}

// The argument texts of the call log (see FakeClientManager::Call).
std::string number(std::uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string quoted(const WCHAR* text) {
    return text ? "\"" + win32::utf16_to_utf8(text) + "\"" : "null";
}

std::string sid_text(const VXLX_sid& sid) {
    const WCHAR* text = sid.get_sid() ? sid.get_string_sid() : nullptr;
    return text ? win32::utf16_to_utf8(text) : "null";
}

std::string sized(const void* data, std::size_t length) {
    return data ? "<" + std::to_string(length) + " bytes>" : "null";
}

std::string listed(std::initializer_list<std::string> arguments) {
    std::string out;
    for (const std::string& argument : arguments) {
        if (!out.empty()) out += ", ";
        out += argument;
    }
    return out;
}

}  // namespace

void FakeClientManager::enter(const std::string& call, std::string arguments) {
    {
        std::lock_guard hold(log_mutex_);
        calls.push_back({call, std::move(arguments)});
    }
    const auto failure = failures_.find(call);
    if (failure != failures_.end() && failure->second != 0) VXLX_throw(failure->second);
}

bool FakeClientManager::called(const std::string& call) const {
    std::lock_guard hold(log_mutex_);
    return std::any_of(calls.begin(), calls.end(), [&](const Call& c) { return c.name == call; });
}

std::vector<std::string> FakeClientManager::call_names() const {
    std::lock_guard hold(log_mutex_);
    std::vector<std::string> names;
    for (const Call& c : calls) names.push_back(c.name);
    return names;
}

FakeClientManager::User* FakeClientManager::find_user(DWORD user_id) {
    const auto found =
        std::find_if(users.begin(), users.end(), [&](const User& u) { return u.id == user_id; });
    return found == users.end() ? nullptr : &*found;
}

FakeClientManager::User& FakeClientManager::user(DWORD user_id) {
    User* found = find_user(user_id);
    if (!found) VXLX_throw(unknown_user_code);
    return *found;
}

// ---- what the service's pipe handlers call

DWORD FakeClientManager::get_activation_state() {
    enter("get_activation_state");
    return activation_state;
}

DWORD FakeClientManager::get_activation_state_ex(DWORD&) {
    enter("get_activation_state_ex");
    return activation_state;
}

void FakeClientManager::get_drive_list(VXLX_drive_list& list) {
    enter("get_drive_list");
    list = drive_list;
}

void FakeClientManager::get_crypt_letters(VXLX_crypt_letter* table, DWORD room) {
    enter("get_crypt_letters", number(room));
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

// The new user joins the end of the list under `added_user_id`.
DWORD FakeClientManager::add_user(const WCHAR* logon_name, const WCHAR* display_name,
                                  const WCHAR* domain, const VXLX_sid& sid,
                                  const BYTE* credential_key, DWORD credential_key_length,
                                  const BYTE* credential_blob, DWORD credential_blob_length,
                                  DWORD tpm_flag) {
    enter("add_user", listed({quoted(logon_name), quoted(display_name), quoted(domain),
                              sid_text(sid), sized(credential_key, credential_key_length),
                              sized(credential_blob, credential_blob_length),
                              number(tpm_flag)}));
    last_logon_name = text_of(logon_name);
    last_display_name = text_of(display_name);
    last_domain = text_of(domain);
    last_sid = bytes_of(sid.get_sid(), sid.get_sid_length());
    last_credential_key = bytes_of(credential_key, credential_key_length);
    last_credential_blob = bytes_of(credential_blob, credential_blob_length);
    last_tpm_flag = tpm_flag;
    users.push_back({added_user_id, last_logon_name, last_sid, last_domain, 0x01008004, {}});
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

void FakeClientManager::crypt_with_disk_key(DWORD algorithm_id, DWORD direction, DWORD,
                                            void* buffer, DWORD length) {
    enter("crypt_with_disk_key",
          listed({number(algorithm_id), number(direction), sized(buffer, length)}));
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

// A listed user's token flags take the masked values.
void FakeClientManager::set_user_token_properties(DWORD user_id, DWORD values, DWORD mask,
                                                  const BYTE* credential_key, DWORD key_length,
                                                  const BYTE* credential_blob,
                                                  DWORD blob_length, DWORD value_20,
                                                  DWORD value_24,
                                                  const VXLX_auth_record* record) {
    enter("set_user_token_properties",
          listed({number(user_id), number(values), number(mask),
                  sized(credential_key, key_length), sized(credential_blob, blob_length),
                  number(value_20), number(value_24), sized(record, sizeof *record)}));
    last_user_id = user_id;
    last_values = values;
    last_mask = mask;
    if (User* u = find_user(user_id)) u->token_flags = (u->token_flags & ~mask) | (values & mask);
}

DWORD FakeClientManager::check_password_keyboard(const WCHAR* password, WCHAR*,
                                                 DWORD name_size) {
    enter("check_password_keyboard", listed({password ? "<password>" : "null", number(name_size)}));
    last_password = text_of(password);
    return password_typeable;
}

void FakeClientManager::remove_user(DWORD user_id, DWORD allow_remote) {
    enter("remove_user", listed({number(user_id), number(allow_remote)}));
    last_user_id = user_id;
    std::erase_if(users, [&](const User& u) { return u.id == user_id; });
}

// The listed user of the SID takes the new name and, when given, the domain.
void FakeClientManager::edit_user(const VXLX_sid& sid, const WCHAR* new_name,
                                  const WCHAR* display_name, const WCHAR* domain) {
    enter("edit_user",
          listed({sid_text(sid), quoted(new_name), quoted(display_name), quoted(domain)}));
    last_sid = bytes_of(sid.get_sid(), sid.get_sid_length());
    last_logon_name = text_of(new_name);
    last_display_name = text_of(display_name);
    last_domain = text_of(domain);
    for (User& u : users) {
        if (u.sid != last_sid || last_sid.empty()) continue;
        if (new_name && *new_name) u.logon_name = new_name;
        if (domain && *domain) u.domain = domain;
    }
}

void FakeClientManager::read_user_auth_record(DWORD user_id, VXLX_auth_record& record) {
    enter("read_user_auth_record", number(user_id));
    record = user(user_id).auth_record;
}

// ---- what the domain service's handlers call

// A query that cannot fail: not logged.
bool FakeClientManager::has_local_access() const noexcept { return local_access; }

void FakeClientManager::set_keyboard_layout_id(WORD layout_id) {
    enter("set_keyboard_layout_id", number(layout_id));
    keyboard_layout_id = layout_id;
}

void FakeClientManager::begin_activation(const WCHAR* first_text, const WCHAR* second_text,
                                         VXLX_auth_data& machine_key_out,
                                         VXLX_auth_data& recovery_key_out) {
    enter("begin_activation", listed({quoted(first_text), quoted(second_text)}));
    machine_key_out.set_data(machine_key.data(), static_cast<std::uint32_t>(machine_key.size()));
    recovery_key_out.set_data(recovery_key.data(),
                              static_cast<std::uint32_t>(recovery_key.size()));
    activation_state = VXLX_ACTIVATION_INSTALLING;
}

// As the real one: neither pending nor installed is an error.
void FakeClientManager::finalise_activation() {
    enter("finalise_activation");
    if (activation_state == VXLX_ACTIVATION_NONE) VXLX_throw(0xE0050001);
    if (activation_state == VXLX_ACTIVATION_INSTALLING) activation_state = VXLX_ACTIVATION_ACTIVE;
}

void FakeClientManager::abandon_activation() {
    enter("abandon_activation");
    if (activation_state == VXLX_ACTIVATION_INSTALLING) activation_state = VXLX_ACTIVATION_NONE;
}

void FakeClientManager::deactivate() {
    enter("deactivate");
    if (activation_state == VXLX_ACTIVATION_ACTIVE) activation_state = state_after_deactivate;
}

void FakeClientManager::reactivate() {
    enter("reactivate");
    if (activation_state == VXLX_ACTIVATION_DEACTIVATING) activation_state = VXLX_ACTIVATION_ACTIVE;
}

void FakeClientManager::set_crypt_letters(const VXLX_crypt_letter* letters, DWORD count) {
    enter("set_crypt_letters", listed({sized(letters, count * sizeof *letters), number(count)}));
    if (!letters && count != 0) VXLX_throw(ERROR_INVALID_PARAMETER);
    const DWORD kept = std::min<DWORD>(count, VXLX_CRYPT_LETTER_COUNT);
    std::fill(std::begin(crypt_letters), std::end(crypt_letters), VXLX_crypt_letter{});
    if (kept != 0) std::memcpy(crypt_letters, letters, kept * sizeof *letters);
}

DWORD FakeClientManager::get_machine_id(WCHAR* buffer, DWORD capacity) {
    enter("get_machine_id", number(capacity));
    if (!buffer || capacity < 2) VXLX_throw(ERROR_INVALID_PARAMETER);
    win32::copy_text(buffer, capacity, machine_guid);
    return machine_id;
}

void FakeClientManager::store_machine_id(DWORD mid, DWORD dbid) {
    enter("store_machine_id", listed({number(mid), number(dbid)}));
    stored_mid = mid;
    stored_dbid = dbid;
}

bool FakeClientManager::read_tpm_policy() {
    enter("read_tpm_policy");
    return tpm_policy;
}

DWORD FakeClientManager::get_user_token_state(DWORD user_id) {
    enter("get_user_token_state", number(user_id));
    return user(user_id).token_flags;
}

void FakeClientManager::get_user_token_info(DWORD user_id, DWORD* first_value,
                                            DWORD* second_value) {
    enter("get_user_token_info", number(user_id));
    const User& u = user(user_id);
    if (first_value) *first_value = u.token_info[0];
    if (second_value) *second_value = u.token_info[1];
}

void FakeClientManager::get_user_token_data(DWORD user_id, vxlx::SecureBytes& data) {
    enter("get_user_token_data", number(user_id));
    data.clear();
    const User& u = user(user_id);
    data.assign(u.token_data.begin(), u.token_data.end());
}

// ---- what the console's pages call

void FakeClientManager::write_tpm_policy(bool enabled) {
    enter("write_tpm_policy", number(enabled ? 1 : 0));
    tpm_policy = enabled;
}

bool FakeClientManager::is_tpm_active() {
    enter("is_tpm_active");
    return tpm_active;
}

void FakeClientManager::get_recovery_records(VXLX_auth_data& machine_record,
                                             VXLX_auth_data* recovery_record) {
    enter("get_recovery_records", recovery_record ? "<record>" : "null");
    if (!local_access) VXLX_throw(0xE0050016);
    if (activation_state == VXLX_ACTIVATION_NONE || activation_state == VXLX_ACTIVATION_INSTALLING)
        return;
    machine_record.set_data(machine_key.data(), static_cast<std::uint32_t>(machine_key.size()));
    if (recovery_record)
        recovery_record->set_data(recovery_key.data(),
                                  static_cast<std::uint32_t>(recovery_key.size()));
}

bool FakeClientManager::is_tpm_available() {
    enter("is_tpm_available");
    return tpm_available;
}
