// The datastore user's life: open, enumerate, find, create, unlock, close,
// and the policy operations it supplies to VXUSER_tok_config. Attribute slots
// live in datastore_user_attributes.cpp and the time and sealed records in
// datastore_user_records.cpp.

#include "vxlx/datastore_user.h"

#include <cstring>

#include "datastore_user_switch.h"
#include "vxlx/alg.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore_errors.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/text.h"

namespace {

// Deletes a half-made user unless the creation finished.
class CreationGuard {
public:
    // Construct this only after the object has been created: the destructor deletes whatever
    // object_ holds.
    explicit CreationGuard(VXLX_datastore_user& user, VXLX_datastore_object& object)
        : user_(user), object_(object) {}
    ~CreationGuard() {
        if (done_) return;
        // An exception leaving a destructor during unwinding would end the program, so a failed
        // deletion is swallowed.
        try {
            object_.delete_object();
        } catch (const VXLX_error&) {
            // The caller hears about the first failure, not this one.
        }
        // Runs after the deletion, because it closes the object, and wipes the records and key
        // that the creation had already set.
        user_.close();
    }
    void finish() noexcept { done_ = true; }

private:
    VXLX_datastore_user& user_;
    VXLX_datastore_object& object_;
    bool done_ = false;
};

}  // namespace

VXLX_datastore_user::VXLX_datastore_user(VXLX_datastore& store) : object_(store), finder_(store) {
    std::memset(&token_config_, 0, sizeof token_config_);
    std::memset(&key_info_, 0, sizeof key_info_);
}

VXLX_datastore_user::~VXLX_datastore_user() { close(); }

// Returns to the state without a user and wipes each secret held in memory. The destructor, open
// and create all call it, so it must work when nothing is open.
void VXLX_datastore_user::close() noexcept {
    drop_token_copy();
    vxlx::secure_zero(&token_config_, sizeof token_config_);
    vxlx::secure_zero(&key_info_, sizeof key_info_);
    own_key_.clear_record();
    // The object keeps its key across close; the next user must not inherit it.
    object_.key().clear_record();
    unlocked_ = 0;
    object_.close();
}

void VXLX_datastore_user::require_loaded() {
    if (!object_.is_open()) VXLX_throw(VXUSER_E_NO_USER);
}

void VXLX_datastore_user::require_unlocked_user() {
    require_loaded();
    if (unlocked_ == 0) VXLX_throw(VXUSER_E_USER_LOCKED);
}

// --- finding and opening ---

void VXLX_datastore_user::open(DWORD user_id) {
    // Comes first, so a failed open leaves no user loaded instead of the previous one. Id 0 is
    // therefore a way to close.
    close();
    if (user_id == 0) return;
    try {
        object_.open(user_id, true);
    } catch (const VXLX_error& error) {
        // Only the missing object is translated into the user's own code; other store errors pass
        // through unchanged.
        if (error.code() == VXDS_E_OBJECT_NOT_FOUND) VXLX_throw(VXUSER_E_NO_USER);
        throw;
    }
    try {
        // Reads the key info alone. The token configuration waits for unlock, which supplies the
        // key.
        load_records(FALSE, FALSE);
    } catch (...) {
        close();
        throw;
    }
}

BOOL VXLX_datastore_user::next(BOOL restart) {
    bool from_start = restart != FALSE;
    for (;;) {
        const DWORD id = finder_.next_object(from_start, nullptr);
        // Only the first step may restart. Otherwise a first user that fails to open would be
        // returned by the finder again and again.
        from_start = false;
        if (id == 0) return FALSE;
        try {
            open(id);
            return TRUE;
        } catch (const VXLX_error&) {
            // A user that cannot be opened (damaged or held) is passed over.
        }
    }
}

DWORD VXLX_datastore_user::get_id() { return object_.is_open() ? object_.get_id() : 0; }

DWORD VXLX_datastore_user::find_by_name(const WCHAR* name) {
    // Only looks up the id; the user that is currently open stays open.
    const DWORD id = finder_.find_by_name(name);
    if (id == 0) VXLX_throw(VXUSER_E_NO_USER);
    return id;
}

// --- the policy, slots 4-9 ---

DWORD VXLX_datastore_user::get_config_item(DWORD item) {
    // The qualified name reaches the base class. A bare call would select this method again and
    // recurse without end, and the same holds for the other forwarding methods below.
    return VXUSER_tok_config::get_config_item(item);
}

DWORD VXLX_datastore_user::get_config_item(DWORD item, void* out) {
    return VXUSER_tok_config::get_config_item(item, out);
}

void VXLX_datastore_user::check_logon_allowed() { VXUSER_tok_config::check_logon_allowed(); }

void VXLX_datastore_user::check_new_password_conformance(const WCHAR* old_password,
                                                         const WCHAR* new_password,
                                                         const DWORD* history,
                                                         DWORD history_count) {
    VXUSER_tok_config::check_new_password_conformance(old_password, new_password, history,
                                                      history_count);
}

DWORD VXLX_datastore_user::check_password_expiry(const WCHAR* password,
                                                 const SYSTEMTIME* last_change) {
    return VXUSER_tok_config::check_password_expiry(password, last_change);
}

BOOL VXLX_datastore_user::is_password_change_allowed() {
    return VXUSER_tok_config::is_password_change_allowed();
}

// --- keys ---

void VXLX_datastore_user::load_records(BOOL read_config, BOOL check_magic) {
    // Refreshes the cached records from the store. The key info is read each time, the token
    // configuration only when read_config is set, which needs the user's key to be in place.
    require_loaded();
    if (read_config) {
        // Encryption is left switched on afterwards; set_enabled relies on this for its write.
        object_.set_encryption(true);
        std::memset(&token_config_, 0, sizeof token_config_);
        object_.read_attribute(VXDS_ATTR_TOKEN_CONFIG, &token_config_, sizeof token_config_, false);
        // Callers that pass FALSE for check_magic either test the magic themselves, as unlock
        // does, or accept the record without the test.
        if (check_magic && token_config_.magic != VXLX_RECORD_MAGIC) {
            VXLX_throw(VXUSER_E_CONFIG_MAGIC);
        }
    }
    std::memset(&key_info_, 0, sizeof key_info_);
    object_.read_attribute(VXDS_ATTR_USER_KEY_INFO, &key_info_, sizeof key_info_, false);
}

// The key is tried by decrypting the token configuration and looking for the magic. The user
// counts as unlocked only after that test, and a failure takes the key out of the object again.
void VXLX_datastore_user::unlock(VXLX_auth_data* key_source) {
    require_loaded();
    // The algorithm has to be known before the key can be set, so this attribute is read while the
    // user is still locked.
    const DWORD algorithm = object_.get_attribute_u32(VXDS_ATTR_ALGORITHM_ID);
    // Cleared before the attempt, so a failed unlock also ends an earlier successful one.
    unlocked_ = 0;
    object_.set_key(algorithm, key_source);
    object_.set_encryption(true);
    try {
        // The magic check is off here so that a mismatch is reported below as a wrong key, not as
        // a damaged configuration.
        load_records(TRUE, FALSE);
    } catch (...) {
        object_.set_key(algorithm, nullptr);
        vxlx::secure_zero(&token_config_, sizeof token_config_);
        throw;
    }
    // A keyed create and the protected form of store_token_config both stamp this magic, so its
    // absence after decryption means that the key does not fit.
    if (token_config_.magic != VXLX_RECORD_MAGIC) {
        object_.set_key(algorithm, nullptr);
        // What the wrong key produced must not stay behind as if it were a configuration.
        vxlx::secure_zero(&token_config_, sizeof token_config_);
        VXLX_throw(VXUSER_E_WRONG_KEY);
    }
    unlocked_ = 1;
}

void VXLX_datastore_user::unlock_with_auth_data(VXLX_auth_data* key_source) {
    // Works in two stages: key_source decrypts the stored record, and the key found in it then
    // unlocks the user. If a wrong key_source gets past the decryption, the magic test in unlock
    // still refuses the result.
    require_loaded();
    VXLX_auth_data key;  // cleanses itself however this ends
    {
        VXLX_auth_record record{};
        try {
            object_.read_attribute(VXDS_ATTR_AUTH_DATA, &record, sizeof record, true);
            host().crypt_with_key(object_.get_attribute_u32(VXDS_ATTR_ALGORITHM_ID),
                                  VXALG_MODE_DECRYPT, 0, key_source, &record, sizeof record);
            key.set_record(record);
        } catch (...) {
            vxlx::secure_zero(&record, sizeof record);
            throw;
        }
        // The clear record is wiped on success as well as on failure; from here the key lives only
        // in the VXLX_auth_data.
        vxlx::secure_zero(&record, sizeof record);
    }
    unlock(&key);
}

// Hands out the object's own key, not a copy. The user keeps ownership, and close clears the
// record behind the pointer.
VXLX_auth_data* VXLX_datastore_user::get_key_record() { return &object_.key(); }

// --- creation ---

void VXLX_datastore_user::create(DWORD user_id, const WCHAR* name,
                                 const VXLX_token_config_record* config,
                                 const VXLX_user_key_info* key_info, DWORD token_type,
                                 DWORD algorithm_id, VXLX_auth_data* key_source) {
    close();
    object_.create(user_id, name, true);
    // Set up only after object_.create has succeeded. If that call throws, for instance over an id
    // it refuses, there is no guard yet and no existing object gets deleted.
    CreationGuard guard(*this, object_);
    const bool keyed = key_source != nullptr;
    object_.set_key(algorithm_id, key_source);
    // Without a key source the records are written unencrypted and the user stays locked.
    object_.set_encryption(keyed);
    VXLX_token_config_record record{};
    if (config != nullptr) record = *config;
    if (keyed) {
        // Stamped over whatever the caller supplied, because a later unlock recognises the right
        // key by it. An unkeyed user keeps the caller's magic, or 0 when config is null.
        record.magic = VXLX_RECORD_MAGIC;
        token_config_ = record;
    }
    VXLX_user_key_info info{};
    if (key_info != nullptr) info = *key_info;
    object_.write_attribute(VXDS_ATTR_TOKEN_CONFIG, &record, sizeof record);
    object_.write_attribute(VXDS_ATTR_USER_KEY_INFO, &info, sizeof info);
    object_.set_attribute_u32(VXDS_ATTR_TOKEN_TYPE, token_type);
    object_.set_attribute_u32(VXDS_ATTR_ALGORITHM_ID, algorithm_id);
    object_.set_attribute_u32(VXDS_ATTR_PLAIN_VALUE, 0);
    key_info_ = info;
    unlocked_ = keyed ? 1 : 0;
    // Has to stay the last step: an exception in any write above deletes the new object and closes
    // the user.
    guard.finish();
}

// --- events and control ---

void VXLX_datastore_user::report_event(DWORD event_code, DWORD data) {
    // With an open user the event carries the user's id; otherwise it goes out as a general event.
    if (object_.is_open()) {
        host().report_user_event(event_code, object_.get_id(), 1, data);
    } else {
        host().report_event(event_code, data);
    }
}

// Returns 0 for a request it does not handle and 1 for one it has carried out. Errors from the
// store are thrown, not returned.
DWORD VXLX_datastore_user::control(DWORD code, void* request, DWORD size, DWORD, DWORD) {
    if (code != VXTOK_USER_CTL_READ_ATTRIBUTE || request == nullptr ||
        size != sizeof(VXTOK_attribute_request)) {
        return 0;
    }
    require_loaded();
    auto* read = static_cast<VXTOK_attribute_request*>(request);
    if (read->buffer != nullptr) {
        // The size field works both ways: it brings in the buffer's room and takes back the result
        // of the read. With a null buffer it receives the attribute's size, so a caller can ask
        // first and allocate afterwards.
        read->size = object_.read_attribute(read->attribute_id, read->buffer, read->size, false);
    } else {
        read->size = object_.get_attribute_size(read->attribute_id);
    }
    return 1;
}

// --- what the policy asks of the user ---

void VXLX_datastore_user::get_user_name(WCHAR* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return;
    // Emptied before the check below, so the caller gets an empty name when no user is open.
    buffer[0] = 0;
    if (!object_.is_open()) return;
    WCHAR name[VXDS_NAME_CHARS + 2] = {};
    object_.get_name(name);
    // Ends the text at the last element, even if the name fills the buffer.
    name[VXDS_NAME_CHARS + 1] = 0;
    win32::copy_text(buffer, size, name);
}

BOOL VXLX_datastore_user::is_user_loaded() { return object_.is_open() ? TRUE : FALSE; }

BOOL VXLX_datastore_user::is_user_unlocked() { return unlocked_ != 0 ? TRUE : FALSE; }

DWORD VXLX_datastore_user::hash_password(const WCHAR* text) {
    // A null password hashes like the empty one.
    return host().crc_text(text == nullptr ? u"" : text);
}

BOOL VXLX_datastore_user::is_default_password(const WCHAR* text) {
    const WCHAR* standard = host().get_default_password();
    // Without a standard password on the host nothing matches, not even an empty text.
    if (text == nullptr || standard == nullptr) return FALSE;
    return std::u16string_view(text) == std::u16string_view(standard) ? TRUE : FALSE;
}

BOOL VXLX_datastore_user::is_change_required() {
    // Only the value 1 counts. A missing attribute reads as 0 and means no change is required, and
    // so does any other value.
    return optional_u32(VXDS_ATTR_CHANGE_REQUIRED) == 1 ? TRUE : FALSE;
}

void VXLX_datastore_user::get_policy_dir(WCHAR* out, DWORD size) {
    if (out == nullptr || size == 0) return;
    WCHAR folder[VXLX_PATH_CHARS + 1] = {};
    host().get_module_dir(folder);
    folder[VXLX_PATH_CHARS] = 0;
    win32::copy_text(out, size, folder);
}

void VXLX_datastore_user::get_user_name_a(char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return;
    buffer[0] = 0;
    // Unlike the wide form, this one throws when no user is open, though the buffer has been
    // emptied by then.
    require_loaded();
    WCHAR name[VXDS_NAME_CHARS + 2] = {};
    get_user_name(name, VXDS_NAME_CHARS + 2);
    host().to_narrow(name, buffer, size);
    // Guarantees the terminator when the converted name fills the buffer.
    buffer[size - 1] = 0;
}
