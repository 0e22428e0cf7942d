// Enrolling, changing, removing and listing the users who may unlock the
// machine at boot. A user is an object of the datastore's user class named by
// its logon name; its identity attributes (domain, SID, display name) are
// stored unencrypted so that the list can be read without any user's key.

#include "manager/client_manager.h"
#include "manager/client_manager_user_text.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "vxlx/token_manager.h"
#include "vxlx/token_proxy.h"
#include "util/trace_scope.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore.h"
#include "vxlx/datastore_errors.h"
#include "vxlx/datastore_object.h"
#include "vxlx/datastore_user.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/machine_object.h"
#include "vxlx/sid.h"
#include "vxlx/token.h"
#include "vxlx/user_list.h"
#include "win32/errors.h"
#include "win32/ini.h"

namespace {

constexpr DWORD kNoTokenHost = 0xE0010046;
constexpr DWORD kNoFreeUserId = VXDS_E_OBJECT_ID_ZERO;
constexpr DWORD kNameTooLong = VXDS_E_NAME_WRITE;
constexpr WCHAR kBootCodeTail[] = u"\\Boot\\BootCode.ini";

using vxlx::user_text::is_empty;
using vxlx::user_text::length_of;
using vxlx::user_text::write_text_attribute;

// A name must fit NAME.DAT whole; refusing it here keeps the object as it was.
void check_name_length(std::size_t units) {
    if (units > VXDS_NAME_CHARS) VXLX_throw(kNameTooLong);
}

// Removes a half-made user: 0, or the code of its own failure, which must
// not hide the first error.
DWORD delete_user_object(VXLX_datastore& store, DWORD user_id) noexcept {
    try {
        VXLX_user_datastore_object object(store);
        object.open(user_id, true);
        object.delete_object();
        return 0;
    } catch (const VXLX_error& error) {
        return error.code();
    } catch (const std::bad_alloc&) {
        return VXLX_ERROR_OUT_OF_MEMORY;
    }
}

// Puts a user's previous token type and its data back after a failed
// switch: 0, or the code of its own failure, which must not hide the first.
DWORD restore_token_type(VXLX_datastore_user& user, DWORD token_type,
                         const vxlx::SecureBytes& data) noexcept {
    try {
        user.set_token_type(token_type);
        user.set_token_data(token_type, data.data(), DWORD(data.size()), 0);
        return 0;
    } catch (const VXLX_error& error) {
        return error.code();
    } catch (const std::bad_alloc&) {
        return VXLX_ERROR_OUT_OF_MEMORY;
    }
}

// The token type as the pre-boot side's BootCode.ini spells it.
void token_type_text(DWORD token_type, WCHAR* out, std::size_t capacity) {
    char narrow[16] = {};
    std::snprintf(narrow, sizeof narrow, "0x%08x", unsigned(token_type));
    std::size_t i = 0;
    for (; i + 1 < capacity && narrow[i] != 0; ++i) out[i] = WCHAR(narrow[i]);
    out[i] = 0;
}

}  // namespace

// ---- add_user

DWORD VXLX_client_manager::add_user(const WCHAR* logon_name, const WCHAR* display_name,
                                    const WCHAR* domain, const VXLX_sid& sid,
                                    const BYTE* credential_key, DWORD credential_key_length,
                                    const BYTE* credential_blob, DWORD credential_blob_length,
                                    DWORD tpm_flag) {
    VXLX_trace_scope scope("VXLX_client_manager::add_user");
    check_same_user(sid);
    if (!local_access_) {
        return seams_.make_pipe_client()->add_user(
            logon_name, display_name, domain, sid, VXTOK_TYPE_MULTI_FACTOR, credential_key,
            credential_key_length, credential_blob, credential_blob_length, tpm_flag);
    }
    const WCHAR* name = logon_name != nullptr ? logon_name : u"";
    check_name_length(length_of(name));
    // An empty or broken SID holder is refused before anything is made.
    sid.get_sid_length();
    VXLX_token_config_record config{};
    VXLX_user_key_info key_info{};
    init_user_records(config, key_info);
    const DWORD algorithm = host_.get_default_algorithm();

    VXLX_datastore store(host_);
    open_datastore(store);
    VXLX_auth_data disk_key;
    disk_manager().get_disk_key(disk_key);
    VXLX_user_datastore_object finder(store);
    const DWORD user_id = find_free_user_id(finder);
    if (user_id == 0) VXLX_throw(kNoFreeUserId);

    VXLX_auth_data user_key;
    host_.generate_key(algorithm, &user_key);
    VXLX_auth_data credential;
    credential.set_data(credential_key, credential_key_length);

    VXLX_datastore_user user(store);
    user.create(user_id, name, &config, &key_info, VXTOK_TYPE_MULTI_FACTOR, algorithm,
                &user_key);
    try {
        store_new_user(store, user, user_id, algorithm, user_key, disk_key, domain, sid,
                       display_name);
        set_user_token_properties(
            user_id, VXTOK_PROP_CREDENTIAL_HELD | (tpm_flag ? VXTOK_PROP_TPM_PROTECTION : 0),
            VXTOK_PROP_SET_KEY | VXTOK_PROP_CREDENTIAL_HELD | VXTOK_PROP_TPM_PROTECTION,
            credential_key, credential_key_length, credential_blob, credential_blob_length, 0, 0,
            user_key.get_record());
    } catch (...) {
        user.close();
        if (const DWORD code = delete_user_object(store, user_id)) trace_error(code);
        throw;
    }
    register_pending_user(store, disk_key, user_id, name);
    return user_id;
}

void VXLX_client_manager::store_new_user(VXLX_datastore& store, VXLX_datastore_user& user,
                                         DWORD user_id, DWORD algorithm_id,
                                         VXLX_auth_data& user_key, VXLX_auth_data& disk_key,
                                         const WCHAR* domain, const VXLX_sid& sid,
                                         const WCHAR* display_name) {
    user.set_user_disk_key(&disk_key, FALSE);
    user.set_user_key_record(&disk_key, FALSE);
    // The pre-boot side finds the user's key under the disk key it unlocks.
    VXLX_auth_data sealed_key(user_key);
    host_.crypt_with_key(algorithm_id, 1, 0, &disk_key, sealed_key.get_record(),
                         sizeof(VXLX_auth_record));
    user.set_auth_data(reinterpret_cast<const BYTE*>(sealed_key.get_record()));
    const BYTE zero_time[VXDS_ATTR_TIME_RECORD_SIZE] = {};
    user.set_time_record(zero_time);
    user.set_plain_value(0);
    user.set_secured_value(0, FALSE);
    set_user_token_type(user, VXTOK_TYPE_MULTI_FACTOR, 0);
    user.close();

    // The identity attributes go in unencrypted, so the list needs no key.
    VXLX_user_datastore_object object(store);
    object.open(user_id, true);
    object.set_encryption(false);
    object.set_attribute_u32(VXDS_ATTR_CHANGE_REQUIRED, 0);
    if (!is_empty(domain)) write_text_attribute(object, VXDS_ATTR_USER_DOMAIN, domain);
    object.write_attribute(VXDS_ATTR_USER_SID, sid.get_sid(), sid.get_sid_length());
    write_text_attribute(object, VXDS_ATTR_USER_SID_TEXT, sid.get_string_sid());
    if (!is_empty(display_name)) {
        write_text_attribute(object, VXDS_ATTR_USER_DISPLAY_NAME, display_name);
    }
    object.set_encryption(true);
    object.close();
}

void VXLX_client_manager::register_pending_user(VXLX_datastore& store, VXLX_auth_data& disk_key,
                                                DWORD user_id, const WCHAR* logon_name) noexcept {
    // The pre-boot side reads both; a failure here leaves the user enrolled
    // and the next installation step or update writes them again. Even the
    // question whether an installation is pending may fail only this way:
    // the user exists by now.
    try {
        if (!disk_manager().is_partially_installed()) return;
    } catch (const VXLX_error& error) {
        trace_error(error.code());
        return;
    } catch (const std::bad_alloc&) {
        trace_error(VXLX_ERROR_OUT_OF_MEMORY);
        return;
    }
    try {
        WCHAR path[VXLX_PATH_CHARS] = {};
        vxfs_path(kBootCodeTail, path);
        WCHAR type_text[16] = {};
        token_type_text(VXTOK_TYPE_MULTI_FACTOR, type_text, 16);
        if (!WritePrivateProfileStringW(u"TokenSelect", u"Default", type_text, path)) {
            trace_error(GetLastError());
        }
    } catch (const VXLX_error& error) {
        trace_error(error.code());
    } catch (const std::bad_alloc&) {
        trace_error(VXLX_ERROR_OUT_OF_MEMORY);
    }
    try {
        VXLX_machine_object machine(store);
        machine.open_machine(true);
        machine.set_machine_key(&disk_key);
        machine.add_to_user_list(VXTOK_TYPE_MULTI_FACTOR, user_id, logon_name);
    } catch (const VXLX_error& error) {
        trace_error(error.code());
    } catch (const std::bad_alloc&) {
        trace_error(VXLX_ERROR_OUT_OF_MEMORY);
    }
}

void VXLX_client_manager::set_user_token_type(VXLX_datastore_user& user, DWORD token_type,
                                              DWORD enrol_flag) {
    VXLX_trace_scope scope("VXLX_client_manager::set_user_token_type");
    VXTOK_host* token_host = host_.get_token_host();
    if (token_host == nullptr) VXLX_throw(kNoTokenHost);
    VXLX_token_manager manager(token_host);
    VXLX_token_proxy proxy(manager, token_type);
    const DWORD enrol_flags = enrol_flag != 0 ? 1 : 0;
    manager.load_token_modules();

    const DWORD old_type = user.get_token_type();
    const bool switching = old_type != token_type;
    vxlx::SecureBytes old_data;
    if (switching) {
        const DWORD size = user.get_token_data(old_type, nullptr, 0);
        try {
            old_data.resize(size);
        } catch (const std::bad_alloc&) {
            VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
        }
        if (size != 0) user.get_token_data(old_type, old_data.data(), size);
        user.set_token_type(token_type);
    }
    try {
        proxy.enrol(&user, u"", enrol_flags);
        if ((proxy.get_capabilities() & VXTOK_CAP_OWN_DATA) == 0) {
            user.set_token_data(token_type, nullptr, 0, 1);
        }
    } catch (...) {
        if (switching) {
            if (const DWORD code = restore_token_type(user, old_type, old_data)) {
                trace_error(code);
            }
        }
        throw;
    }
}
