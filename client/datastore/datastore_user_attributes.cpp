// The datastore user's attribute slots: token data and configuration items,
// records and keys, plain and secured values, user fields and the password
// history. Texts read from the store are bounded by what was stored and by
// the caller's size, whether or not the stored text carries its NUL.

#include "vxlx/datastore_user.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "datastore_user_switch.h"
#include "vxlx/attribute_id.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/user_records.h"

namespace {

// Conversion buffers of the narrow field forms: 1024 bytes of UTF-16.
constexpr DWORD narrow_field_units = 512;

// The stored configuration items; a damaged buffer counts as empty.
VXUSER_tok_config_data read_config_items(VXLX_datastore_object& object) {
    VXUSER_tok_config_data items;
    const DWORD size = object.get_attribute_size(VXDS_ATTR_TOKEN_CONFIG_DATA);
    if (size == 0) return items;
    // Allocated with the class's own allocator because items works on this block after set_buffer.
    // It is freed here only if the read fails before that.
    void* buffer = VXUSER_tok_config_data::alloc_buffer(size);
    try {
        object.read_attribute(VXDS_ATTR_TOKEN_CONFIG_DATA, buffer, size, false);
    } catch (...) {
        VXUSER_tok_config_data::free_buffer(buffer);
        throw;
    }
    items.set_buffer(buffer, size);
    return items;
}

}  // namespace

DWORD VXLX_datastore_user::optional_u32(DWORD id) {
    require_loaded();
    // A missing attribute is an ordinary case and yields 0, so callers cannot tell it from a
    // stored 0.
    if (object_.get_attribute_size(id) == 0) return 0;
    DWORD value = 0;
    object_.read_attribute(id, &value, sizeof value, false);
    return value;
}

// --- token data ---

void VXLX_datastore_user::drop_token_copy() noexcept {
    vxlx::SecureBytes().swap(token_copy_);  // the old block is cleansed as it goes
    has_token_copy_ = false;
}

void VXLX_datastore_user::replace_token_copy(const void* data, DWORD length) {
    // The new copy is built aside and swapped in, so a failed allocation leaves the old one whole.
    vxlx::SecureBytes copy;
    if (data != nullptr && length != 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        copy.assign(bytes, bytes + length);
    }
    copy.swap(token_copy_);
    // Set for empty data too: an empty copy says the stored data is known to be empty, while no
    // copy says nothing about it.
    has_token_copy_ = true;
}

void VXLX_datastore_user::set_token_data(DWORD token_type, const void* data, DWORD length,
                                         DWORD time_flag) {
    require_loaded();
    // The caller must name the type the user already has; this method never changes it.
    if (get_token_type() != token_type) VXLX_throw(VXUSER_E_TOKEN_TYPE);
    // Null data stands for empty data, whatever length came with it, and so compares equal to an
    // empty copy.
    if (data == nullptr) length = 0;
    // Data equal to the cached copy is not written again, and then the time is not stamped either.
    // The length test keeps memcmp away from a null pointer.
    if (has_token_copy_ && token_copy_.size() == length &&
        (length == 0 || std::memcmp(token_copy_.data(), data, length) == 0)) {
        return;
    }
    // The store is written before the copy changes. If the write throws, the copy still describes
    // the old data, and a retry is not mistaken for a repeat.
    object_.write_attribute(VXDS_ATTR_TOKEN_DATA, data, length);
    replace_token_copy(data, length);
    if (time_flag != 0) stamp_time(offsetof(VXUSER_time_record, token_data_time));
}

DWORD VXLX_datastore_user::get_token_data(DWORD token_type, void* buffer, DWORD size) {
    require_loaded();
    if (get_token_type() != token_type) VXLX_throw(VXUSER_E_TOKEN_TYPE);
    const DWORD stored = object_.get_attribute_size(VXDS_ATTR_TOKEN_DATA);
    // A null buffer only asks for the size and leaves the cached copy as it was.
    if (buffer == nullptr) return stored;
    vxlx::SecureBytes copy;
    try {
        copy.resize(stored);
    } catch (const std::bad_alloc&) {
        // Callers expect the module's own error codes, so the allocation failure is turned into
        // one.
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    if (stored != 0) object_.read_attribute(VXDS_ATTR_TOKEN_DATA, copy.data(), stored, false);
    // Swapped in only after the read has succeeded. The copy holds the complete data even when the
    // caller's buffer is smaller, as set_token_data compares against all of it.
    copy.swap(token_copy_);
    has_token_copy_ = true;
    // A short buffer gets the beginning, and the full size is still returned: with 100 bytes
    // stored and room for 40, 40 are copied and 100 is the result.
    const DWORD count = std::min(stored, size);
    if (count != 0) std::memcpy(buffer, token_copy_.data(), count);
    return stored;
}

// --- configuration items ---

void VXLX_datastore_user::set_config_data(DWORD item, const void* data, DWORD length) {
    require_loaded();
    // All items share one attribute, so changing one means reading the whole set, replacing the
    // item and writing everything back.
    VXUSER_tok_config_data items = read_config_items(object_);
    items.set_config_data(item, data, length);
    DWORD total = 0;
    const void* buffer = items.get_buffer(&total);
    object_.write_attribute(VXDS_ATTR_TOKEN_CONFIG_DATA, buffer, total);
}

DWORD VXLX_datastore_user::get_config_data(DWORD item, void* buffer, DWORD size) {
    require_loaded();
    const VXUSER_tok_config_data items = read_config_items(object_);
    const DWORD stored = items.get_config_data_size(item);
    const DWORD count = std::min(stored, size);
    if (buffer != nullptr && count != 0) {
        std::memcpy(buffer, items.get_config_data(item), count);
    }
    // This is the item's full size even if less was copied, so a result above size tells the
    // caller that the value was cut.
    return stored;
}

// --- records ---

void VXLX_datastore_user::get_token_config(VXLX_token_config_record* out) {
    require_unlocked_user();
    // Reads the store again, with the magic check on, instead of trusting the cached record.
    load_records(TRUE, TRUE);
    if (out != nullptr) *out = token_config_;
}

void VXLX_datastore_user::store_token_config(const VXLX_token_config_record* config,
                                             BOOL plain_write) {
    require_loaded();
    if (config == nullptr) VXLX_throw(VXUSER_E_CONFIG_MAGIC);
    // The plain form needs only an open user. It writes the caller's record as it is, without
    // stamping the magic, and does not touch the cached configuration.
    if (plain_write) {
        EncryptionScope plain(object_, false);
        object_.write_attribute(VXDS_ATTR_TOKEN_CONFIG, config, sizeof *config);
        return;
    }
    require_unlocked_user();
    // The magic is set in a copy because the caller's record is const. Without it, the next unlock
    // would reject the right key.
    VXLX_token_config_record record = *config;
    record.magic = VXLX_RECORD_MAGIC;
    object_.set_encryption(true);
    object_.write_attribute(VXDS_ATTR_TOKEN_CONFIG, &record, sizeof record);
    // Updated after the write, so a failed write leaves the cache as it was.
    token_config_ = record;
}

void VXLX_datastore_user::get_key_info(VXLX_user_key_info* out) {
    require_loaded();
    // A locked user has no key for the token configuration, so only the key info is read. An
    // unlocked one has the configuration reloaded and its magic checked as well.
    load_records(unlocked_ != 0, unlocked_ != 0);
    if (out != nullptr) *out = key_info_;
}

void VXLX_datastore_user::set_key_info(const VXLX_user_key_info* key_info) {
    require_loaded();
    // A null argument stores a record of zeros.
    VXLX_user_key_info info{};
    if (key_info != nullptr) info = *key_info;
    object_.write_attribute(VXDS_ATTR_USER_KEY_INFO, &info, sizeof info);
    key_info_ = info;
}

BOOL VXLX_datastore_user::is_enabled() {
    require_unlocked_user();
    load_records(TRUE, FALSE);
    return token_config_.disabled == 0 ? TRUE : FALSE;
}

void VXLX_datastore_user::set_enabled(BOOL enabled) {
    require_unlocked_user();
    // Fetches the current record so that only the flag changes when the whole of it is written
    // back. It also switches encryption on, which the write below needs.
    load_records(TRUE, FALSE);
    VXLX_token_config_record record = token_config_;
    // The record keeps the opposite sense: enabling stores 0 and disabling stores 1.
    record.disabled = enabled ? 0 : 1;
    object_.write_attribute(VXDS_ATTR_TOKEN_CONFIG, &record, sizeof record);
    token_config_ = record;
}

// --- values ---

DWORD VXLX_datastore_user::get_token_type() {
    require_loaded();
    return object_.get_attribute_u32(VXDS_ATTR_TOKEN_TYPE);
}

void VXLX_datastore_user::set_token_type(DWORD token_type) {
    require_loaded();
    object_.set_attribute_u32(VXDS_ATTR_TOKEN_TYPE, token_type);
}

DWORD VXLX_datastore_user::get_secured_value() {
    require_loaded();
    // Switched on explicitly because an earlier call may have left the object in plain mode.
    object_.set_encryption(true);
    return object_.get_attribute_u32(VXDS_ATTR_SECURED_VALUE);
}

void VXLX_datastore_user::set_secured_value(DWORD value, BOOL plain_write) {
    require_loaded();
    // The flag is inverted: plain_write asks for encryption off, its absence for encryption on.
    EncryptionScope scope(object_, plain_write == FALSE);
    object_.set_attribute_u32(VXDS_ATTR_SECURED_VALUE, value);
}

DWORD VXLX_datastore_user::get_plain_value() {
    require_loaded();
    return object_.get_attribute_u32(VXDS_ATTR_PLAIN_VALUE);
}

void VXLX_datastore_user::set_plain_value(DWORD value) {
    require_loaded();
    object_.set_attribute_u32(VXDS_ATTR_PLAIN_VALUE, value);
}

DWORD VXLX_datastore_user::get_algorithm_id() {
    require_loaded();
    return object_.get_attribute_u32(VXDS_ATTR_ALGORITHM_ID);
}

// --- user fields ---

void VXLX_datastore_user::check_field_index(DWORD index) const {
    // Field attributes are addressed as a base id plus the index, so an index past the end would
    // reach an id that is not one of these fields.
    if (index >= VXDS_USER_FIELD_COUNT) VXLX_throw(VXUSER_E_FIELD_INDEX);
}

void VXLX_datastore_user::read_text(DWORD id, WCHAR* out, DWORD size) {
    if (out == nullptr || size == 0) return;
    out[0] = 0;
    const DWORD stored = object_.get_attribute_size(id);
    // One unit is kept back for the terminator. Seven stored bytes make 3 units; ten stored bytes
    // with room for 3 make 2 units and a NUL.
    const DWORD units = std::min<DWORD>(stored / sizeof(WCHAR), size - 1);  // odd byte ignored
    if (units == 0) return;
    // Reading into a separate buffer keeps the caller's text empty if the read throws.
    std::vector<WCHAR> text(units);
    object_.read_attribute(id, text.data(), units * sizeof(WCHAR), false);
    // The text ends at the first stored NUL or, if there is none, after the units read.
    DWORD length = 0;
    while (length < units && text[length] != 0) ++length;
    std::copy_n(text.data(), length, out);
    out[length] = 0;
}

void VXLX_datastore_user::write_text(DWORD id, const WCHAR* text) {
    const std::u16string_view view(text == nullptr ? u"" : text);
    // Leaves room for the terminator in the byte count. The longest text let through has
    // 2147483646 units, which makes 4294967294 bytes and still fits a DWORD.
    if (view.size() >= std::numeric_limits<DWORD>::max() / sizeof(WCHAR)) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    // The terminator is stored too, so "ab" takes 6 bytes and an empty or null text takes 2.
    object_.write_attribute(id, view.data(), DWORD((view.size() + 1) * sizeof(WCHAR)));
}

void VXLX_datastore_user::get_field(DWORD index, WCHAR* name, DWORD name_size, WCHAR* value,
                                    DWORD value_size) {
    check_field_index(index);
    // Both outputs are emptied before anything can fail in the store, so old text does not pass
    // for a field. Only a bad index leaves them untouched.
    if (name != nullptr && name_size != 0) name[0] = 0;
    if (value != nullptr && value_size != 0) value[0] = 0;
    require_loaded();
    read_text(VXDS_ATTR_USER_FIELD_NAME + index, name, name_size);
    read_text(VXDS_ATTR_USER_FIELD_VALUE + index, value, value_size);
}

void VXLX_datastore_user::get_field_a(DWORD index, char* name, DWORD name_size, char* value,
                                      DWORD value_size) {
    check_field_index(index);
    if (name != nullptr && name_size != 0) name[0] = 0;
    if (value != nullptr && value_size != 0) value[0] = 0;
    require_loaded();
    // One buffer serves both conversions. read_text empties it at the start, so a missing value
    // does not repeat the name.
    std::vector<WCHAR> wide(narrow_field_units, 0);
    if (name != nullptr && name_size != 0) {
        // At most 511 units of a field reach the narrow form; anything longer is cut.
        read_text(VXDS_ATTR_USER_FIELD_NAME + index, wide.data(), narrow_field_units);
        host().to_narrow(wide.data(), name, name_size);
        // Closes the text in the caller's buffer, even when the conversion has filled it.
        name[name_size - 1] = 0;
    }
    if (value != nullptr && value_size != 0) {
        read_text(VXDS_ATTR_USER_FIELD_VALUE + index, wide.data(), narrow_field_units);
        host().to_narrow(wide.data(), value, value_size);
        value[value_size - 1] = 0;
    }
}

void VXLX_datastore_user::set_field(DWORD index, const WCHAR* name, const WCHAR* value) {
    check_field_index(index);
    require_loaded();
    write_text(VXDS_ATTR_USER_FIELD_NAME + index, name);
    write_text(VXDS_ATTR_USER_FIELD_VALUE + index, value);
}

void VXLX_datastore_user::set_field_a(DWORD index, const char* name, const char* value) {
    check_field_index(index);
    // Starts zeroed, and its last unit is forced to zero after the conversion, so the text handed
    // to set_field is terminated whatever the length of the input.
    WCHAR wide_name[narrow_field_units] = {};
    WCHAR wide_value[narrow_field_units] = {};
    host().to_wide(name == nullptr ? "" : name, wide_name, sizeof wide_name);
    host().to_wide(value == nullptr ? "" : value, wide_value, sizeof wide_value);
    wide_name[narrow_field_units - 1] = 0;
    wide_value[narrow_field_units - 1] = 0;
    set_field(index, wide_name, wide_value);
}

// --- keys ---

DWORD VXLX_datastore_user::read_user_key_record(VXLX_auth_data* out) {
    require_unlocked_user();
    if (out == nullptr) VXLX_throw(VXLX_ERROR_AUTH_DATA_LENGTH);
    // Opens the full capacity for the read. The number of bytes obtained is passed on only through
    // the return value.
    out->set_length(VXLX_auth_data::capacity);
    object_.set_encryption(true);
    return object_.read_attribute(VXDS_ATTR_USER_KEY_RECORD, out->get_data(),
                                  VXLX_auth_data::capacity, false);
}

void VXLX_datastore_user::set_user_key_record(VXLX_auth_data* key, BOOL plain_write) {
    // A plain write does without the user's key, so an open user is enough; a protected one needs
    // the user unlocked.
    if (plain_write) require_loaded(); else require_unlocked_user();
    if (key == nullptr) VXLX_throw(VXLX_ERROR_AUTH_DATA_LENGTH);
    EncryptionScope scope(object_, plain_write == FALSE);
    // Stores the full capacity, not just the key's current length.
    object_.write_attribute(VXDS_ATTR_USER_KEY_RECORD, key->get_data(), VXLX_auth_data::capacity);
}

void VXLX_datastore_user::set_user_disk_key(VXLX_auth_data* key, BOOL plain_write) {
    if (plain_write) require_loaded(); else require_unlocked_user();
    if (key == nullptr) VXLX_throw(VXLX_ERROR_AUTH_DATA_LENGTH);
    EncryptionScope scope(object_, plain_write == FALSE);
    // Stores the whole record, unlike set_user_key_record, which stores only the data area.
    // get_user_disk_key reads the same layout back.
    object_.write_attribute(VXDS_ATTR_USER_DISK_KEY, key->get_record(), sizeof(VXLX_auth_record));
}

void VXLX_datastore_user::get_user_disk_key(VXLX_auth_data* out) {
    require_unlocked_user();
    if (out == nullptr) VXLX_throw(VXLX_ERROR_AUTH_DATA_LENGTH);
    // Cleared before the lookup, so a missing disk key or a failed read does not leave an earlier
    // key in the caller's hands.
    out->clear_record();
    if (object_.get_attribute_size(VXDS_ATTR_USER_DISK_KEY) == 0) VXLX_throw(VXUSER_E_NO_DISK_KEY);
    object_.set_encryption(true);
    VXLX_auth_record record{};
    try {
        object_.read_attribute(VXDS_ATTR_USER_DISK_KEY, &record, sizeof record, false);
        out->set_record(record);
    } catch (...) {
        vxlx::secure_zero(&record, sizeof record);
        throw;
    }
    // Both ways out wipe the local record; after success the key remains only in out.
    vxlx::secure_zero(&record, sizeof record);
}

// The result points to a member, so the caller must not free it. The next call overwrites it and
// close clears it.
VXLX_auth_data* VXLX_datastore_user::read_user_key_record_into_own() {
    require_unlocked_user();
    own_key_.clear_record();
    // Reported with its own code, so callers can tell a user without a key record from a failed
    // read.
    if (object_.get_attribute_size(VXDS_ATTR_USER_KEY_RECORD) == 0) {
        VXLX_throw(VXUSER_E_NO_USER_KEY_RECORD);
    }
    object_.set_encryption(true);
    try {
        const DWORD length = object_.read_attribute(VXDS_ATTR_USER_KEY_RECORD, own_key_.get_data(),
                                                    VXLX_auth_data::capacity, false);
        // Takes the length from what was read, so the key does not claim unused capacity.
        own_key_.set_length(length);
    } catch (...) {
        // A read that fails halfway could leave part of a key behind.
        own_key_.clear_record();
        throw;
    }
    return &own_key_;
}

void VXLX_datastore_user::set_auth_data(const BYTE* record) {
    require_loaded();
    // There is no length argument: the pointer must lead to sizeof(VXLX_auth_record) bytes. They
    // are stored as given, and unlock_with_auth_data later decrypts them with its key source.
    if (record == nullptr) VXLX_throw(VXLX_ERROR_AUTH_DATA_LENGTH);
    object_.write_attribute(VXDS_ATTR_AUTH_DATA, record, sizeof(VXLX_auth_record));
}

void VXLX_datastore_user::get_auth_data(BYTE* record) {
    require_loaded();
    if (record == nullptr) VXLX_throw(VXLX_ERROR_AUTH_DATA_LENGTH);
    // Bytes that the read does not fill come back as zero instead of the caller's old content.
    std::memset(record, 0, sizeof(VXLX_auth_record));
    object_.read_attribute(VXDS_ATTR_AUTH_DATA, record, sizeof(VXLX_auth_record), false);
}

// --- password history ---

DWORD VXLX_datastore_user::read_password_history(DWORD* history, DWORD capacity) {
    require_loaded();
    const DWORD stored = object_.get_attribute_size(VXDS_ATTR_PASSWORD_HISTORY);
    // Bytes left over after the last whole entry are ignored: 14 stored bytes count as 3 entries.
    const DWORD count = stored / sizeof(DWORD);
    const DWORD copied = std::min(count, capacity);
    // A null array or a capacity of 0 only asks for the number of entries.
    if (history == nullptr || copied == 0) return count;
    std::vector<DWORD> values(count);
    object_.read_attribute(VXDS_ATTR_PASSWORD_HISTORY, values.data(), count * sizeof(DWORD), false);
    std::copy_n(values.data(), copied, history);
    // Returns the number stored, not the number copied. With 12 entries and a capacity of 5, five
    // are copied and 12 is returned.
    return count;
}

DWORD VXLX_datastore_user::get_password_history(DWORD* history) {
    // The slot has no capacity: its callers size the array from the count.
    return read_password_history(history, std::numeric_limits<DWORD>::max());
}

void VXLX_datastore_user::set_password_history(const DWORD* history, DWORD count) {
    require_loaded();
    // Keeps the byte count from wrapping: 1073741823 entries make 4294967292 bytes, and one more
    // would not fit a DWORD.
    if (count > std::numeric_limits<DWORD>::max() / sizeof(DWORD)) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    // A null history writes an empty attribute, which reads back as no entries.
    if (history == nullptr) count = 0;
    object_.write_attribute(VXDS_ATTR_PASSWORD_HISTORY, history, count * DWORD(sizeof(DWORD)));
}
