#pragma once
// One user of the datastore (an object of the user class whose id is the
// user id), as token modules and the client manager see it: the 55 slots of
// VXTOK_user over its attributes and the policy of VXUSER_tok_config over its
// cached token configuration and key information records.
//
// Failures are thrown as VXLX_error: 0xE0010020 no user open (or none of that
// id or name), 0xE0010001 user locked, 0xE0010021 wrong unlock key,
// 0xE0010022 token type differs, 0xE0010028 user key record absent,
// 0xE0080001 configuration without magic, 0xE0080002 field index above 9,
// 0xE0080003 disk key absent, 0xE0000001 out of memory; datastore codes pass
// through. A failed call changes no attribute. Plain-write flags switch the
// object's encryption off for that one write only and restore it after.
// Key bytes, decrypted records and the token data copy are cleansed when
// dropped. The store is borrowed and must outlive the user. One thread uses
// a user at a time.

#include "vxlx/auth_data.h"
#include "vxlx/datastore_object.h"
#include "vxlx/secure.h"
#include "vxlx/tok_config.h"
#include "vxlx/token_user.h"

class VXLX_datastore;

inline constexpr DWORD VXUSER_E_WRONG_KEY = 0xE0010021;
inline constexpr DWORD VXUSER_E_TOKEN_TYPE = 0xE0010022;
inline constexpr DWORD VXUSER_E_NO_USER_KEY_RECORD = 0xE0010028;
inline constexpr DWORD VXUSER_E_CONFIG_MAGIC = 0xE0080001;
inline constexpr DWORD VXUSER_E_FIELD_INDEX = 0xE0080002;
inline constexpr DWORD VXUSER_E_NO_DISK_KEY = 0xE0080003;

class VXLX_datastore_user : public VXTOK_user, public VXUSER_tok_config {
public:
    explicit VXLX_datastore_user(VXLX_datastore& store);
    ~VXLX_datastore_user();
    VXLX_datastore_user(const VXLX_datastore_user&) = delete;
    VXLX_datastore_user& operator=(const VXLX_datastore_user&) = delete;

    // --- VXTOK_user, in slot order ---
    // Closes; id 0 leaves the user closed; a missing object 0xE0010020.
    void open(DWORD user_id) override;
    // Opens the next user of the class folder that opens; users that fail to
    // open are skipped. False at the end.
    BOOL next(BOOL restart) override;
    DWORD get_id() override;
    // The id of the user whose name equals, ignoring case; does not open it.
    DWORD find_by_name(const WCHAR* name) override;
    DWORD get_config_item(DWORD item) override;
    DWORD get_config_item(DWORD item, void* out) override;
    using VXUSER_tok_config::get_config_item_into;
    void check_logon_allowed() override;
    void check_new_password_conformance(const WCHAR* old_password, const WCHAR* new_password,
                                        const DWORD* history, DWORD history_count) override;
    DWORD check_password_expiry(const WCHAR* password, const SYSTEMTIME* last_change) override;
    BOOL is_password_change_allowed() override;
    // Sets the object key and reads the configuration; without the record's
    // magic the key is cleared and 0xE0010021 thrown (the user stays loaded).
    void unlock(VXLX_auth_data* key_source) override;
    VXLX_auth_data* get_key_record() override;
    DWORD read_user_key_record(VXLX_auth_data* out) override;
    // Equal data to the last copy read or written writes nothing and stamps
    // nothing; a time flag stamps the token-data times of the time record.
    void set_token_data(DWORD token_type, const void* data, DWORD length,
                        DWORD time_flag) override;
    // The stored size; with a buffer, copies min(stored, size) bytes.
    DWORD get_token_data(DWORD token_type, void* buffer, DWORD size) override;
    // A damaged stored buffer counts as empty.
    void set_config_data(DWORD item, const void* data, DWORD length) override;
    DWORD get_config_data(DWORD item, void* buffer, DWORD size) override;
    // Kind 1 stamps the state times and returns 0; kind 3 turns a
    // change-required state of 1 into 2 and returns the new state, else the
    // state as it is; other kinds return the kind.
    DWORD set_state(DWORD value, DWORD kind) override;
    void report_event(DWORD event_code, DWORD data) override;
    // VXTOK_USER_CTL_READ_ATTRIBUTE with a request of sizeof(VXTOK_attribute_request)
    // reads under the current encryption switch and returns 1; else 0.
    DWORD control(DWORD code, void* request, DWORD size, DWORD reserved1,
                  DWORD reserved2) override;
    // On any failure after the object exists it is deleted and closed.
    void create(DWORD user_id, const WCHAR* name, const VXLX_token_config_record* config,
                const VXLX_user_key_info* key_info, DWORD token_type, DWORD algorithm_id,
                VXLX_auth_data* key_source) override;
    void get_user_name_a(char* buffer, DWORD size) override;
    void get_token_config(VXLX_token_config_record* out) override;
    void store_token_config(const VXLX_token_config_record* config, BOOL plain_write) override;
    void get_key_info(VXLX_user_key_info* out) override;
    void set_key_info(const VXLX_user_key_info* key_info) override;
    DWORD get_token_type() override;
    void set_token_type(DWORD token_type) override;
    DWORD get_secured_value() override;
    void set_secured_value(DWORD value, BOOL plain_write) override;
    // Sizes in characters; outputs are always terminated (when size > 0) and
    // a stored text is cut to fit, whether or not it carries its NUL.
    void get_field(DWORD index, WCHAR* name, DWORD name_size, WCHAR* value,
                   DWORD value_size) override;
    void get_field_a(DWORD index, char* name, DWORD name_size, char* value,
                     DWORD value_size) override;
    void set_field(DWORD index, const WCHAR* name, const WCHAR* value) override;
    void set_field_a(DWORD index, const char* name, const char* value) override;
    void set_user_key_record(VXLX_auth_data* key, BOOL plain_write) override;
    void set_user_disk_key(VXLX_auth_data* key, BOOL plain_write) override;
    void get_user_disk_key(VXLX_auth_data* out) override;
    DWORD get_plain_value() override;
    void set_plain_value(DWORD value) override;
    DWORD get_algorithm_id() override;
    void set_auth_data(const BYTE* record) override;
    void get_auth_data(BYTE* record) override;
    // A decrypted record whose length field is above 128 throws 0xE0100002
    // and unlocks nothing.
    void unlock_with_auth_data(VXLX_auth_data* key_source) override;
    BOOL is_enabled() override;
    void set_enabled(BOOL enabled) override;
    void set_time_record(const BYTE* record) override;
    void get_time_record(BYTE* out) override;
    DWORD get_sealed_time() override;
    void set_sealed_time(DWORD value) override;
    // 0 when absent or not opened; kind 1 returns 1; other kinds return the
    // CRC, or zero the output and return 0 when it does not match.
    DWORD get_sealed_record(BYTE* out, BOOL open) override;
    // Sets the record's size field; seals a private copy when asked.
    void set_sealed_record(BYTE* record, DWORD time, BOOL seal) override;
    // The count; with an array, copies every stored value, so callers size
    // the array from a call with null first. Use read_password_history
    // where the array's capacity is known.
    DWORD get_password_history(DWORD* history) override;
    void set_password_history(const DWORD* history, DWORD count) override;
    VXLX_auth_data* read_user_key_record_into_own() override;
    void load_records(BOOL read_config, BOOL check_magic) override;

    // The stored count; copies at most `capacity` values into `history`.
    DWORD read_password_history(DWORD* history, DWORD capacity);
    // Frees the token data copy, cleanses the cached and own key records,
    // drops the unlocked flag and closes the object.
    void close() noexcept;

protected:
    void get_user_name(WCHAR* buffer, DWORD size) override;
    BOOL is_user_loaded() override;
    BOOL is_user_unlocked() override;
    DWORD hash_password(const WCHAR* text) override;
    BOOL is_default_password(const WCHAR* text) override;
    BOOL is_change_required() override;
    void get_policy_dir(WCHAR* out, DWORD size) override;

private:
    void require_loaded();
    void require_unlocked_user();
    VXLX_host& host() noexcept { return object_.host(); }
    DWORD optional_u32(DWORD id);
    void read_text(DWORD id, WCHAR* out, DWORD size);
    void write_text(DWORD id, const WCHAR* text);
    void stamp_time(std::size_t local_offset);
    void seal(BYTE* record);
    DWORD unseal(BYTE* out);
    void replace_token_copy(const void* data, DWORD length);
    void drop_token_copy() noexcept;
    void check_field_index(DWORD index) const;

    VXLX_user_datastore_object object_;
    // Enumerates and searches the class folder, so that opening a user
    // (which closes object_) never ends an enumeration.
    VXLX_user_datastore_object finder_;
    DWORD unlocked_ = 0;
    VXLX_auth_data own_key_;
    vxlx::SecureBytes token_copy_;
    bool has_token_copy_ = false;
};
