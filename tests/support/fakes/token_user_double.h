/*
 * Lets a test hand a token module a user and then look at what the module did to it. Token data
 * goes in through set_token_data and comes back through get_token_data, both guarded by the same
 * type check, while a counter records the writes. The key record is one shared object: the module
 * reaches it by pointer and the test by reference, so changes on either side are visible to the
 * other. Failures leave as exceptions thrown by two private helpers, not as return values.
 */
#pragma once
// A small VXTOK_user double for driving token modules in tests: one open
// user with an id, a key record and token data kept in memory. The slots a
// token needs for enrolment and control work; every other slot throws
// 0xE0010003, so a module that reaches for more shows up at once.

#include <cstring>
#include <vector>

#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/token_user.h"

class TokenUserDouble : public VXTOK_user {
public:
    // Thrown by refuse() for a slot the double doesn't implement.
    static constexpr DWORD not_supported = 0xE0010003;
    // Thrown by check_type() when token data is accessed under a type other than the user's own.
    static constexpr DWORD wrong_token_type = 0xE0010022;

    // token_type must equal the type that the module passes with its token data. A module of
    // another type, such as 0x01009001, needs it given here, or its first access to the data
    // throws.
    explicit TokenUserDouble(DWORD id, DWORD token_type = 0x01008004)
        : id_(id), token_type_(token_type) {}
    virtual ~TokenUserDouble() = default;

    const std::vector<BYTE>& token_data() const { return token_data_; }
    int token_data_writes() const { return token_data_writes_; }
    // The same object that get_key_record() hands to the module, so a test can fill it beforehand
    // or inspect it afterwards.
    VXLX_auth_data& key_record() { return key_record_; }

    void open(DWORD) override { refuse(); }
    // refuse() is marked noreturn, so overrides with a result need no return statement.
    BOOL next(BOOL) override { refuse(); }
    DWORD get_id() override { return id_; }
    DWORD find_by_name(const WCHAR*) override { refuse(); }
    DWORD get_config_item(DWORD) override { refuse(); }
    DWORD get_config_item(DWORD, void*) override { refuse(); }
    void check_logon_allowed() override { refuse(); }
    void check_new_password_conformance(const WCHAR*, const WCHAR*, const DWORD*, DWORD) override { refuse(); }
    DWORD check_password_expiry(const WCHAR*, const SYSTEMTIME*) override { refuse(); }
    BOOL is_password_change_allowed() override { refuse(); }
    void unlock(VXLX_auth_data*) override { refuse(); }
    // Points at the double's own member, not a copy. The caller may write through it but must not
    // free it, and it is valid only as long as the double.
    VXLX_auth_data* get_key_record() override { return &key_record_; }
    // Copies the record into the caller's object and returns its length, so later changes to out
    // don't reach the user.
    DWORD read_user_key_record(VXLX_auth_data* out) override {
        out->set_data(key_record_.get_data(), key_record_.get_length());
        return key_record_.get_length();
    }
    // The type is checked first, so a mismatch changes neither the data nor the counter. A valid
    // call replaces the old data completely, and a length of 0 leaves it empty. The last argument
    // is ignored.
    void set_token_data(DWORD type, const void* data, DWORD length, DWORD) override {
        check_type(type);
        const auto* bytes = static_cast<const BYTE*>(data);
        token_data_.assign(bytes, bytes + length);
        // Counts calls, not changes: storing identical data again still adds one.
        ++token_data_writes_;
    }
    // Returns the full stored length however much was copied. With 24 bytes stored, a null buffer
    // returns 24 and copies nothing, while a size of 10 copies 10 and still returns 24. A caller
    // detects a short read by comparing the result with its size.
    DWORD get_token_data(DWORD type, void* buffer, DWORD size) override {
        check_type(type);
        if (buffer != nullptr) {
            std::memcpy(buffer, token_data_.data(), std::min<std::size_t>(size, token_data_.size()));
        }
        return DWORD(token_data_.size());
    }
    void set_config_data(DWORD, const void*, DWORD) override { refuse(); }
    DWORD get_config_data(DWORD, void*, DWORD) override { refuse(); }
    // Hands the kind back unchanged and records nothing, so a test can't read the state
    // afterwards.
    DWORD set_state(DWORD, DWORD kind) override { return kind; }
    // Events are dropped, so a module may report them freely without failing the test.
    void report_event(DWORD, DWORD) override {}
    DWORD control(DWORD, void*, DWORD, DWORD, DWORD) override { return 0; }
    void create(DWORD, const WCHAR*, const VXLX_token_config_record*, const VXLX_user_key_info*,
                DWORD, DWORD, VXLX_auth_data*) override { refuse(); }
    void get_user_name_a(char*, DWORD) override { refuse(); }
    void get_token_config(VXLX_token_config_record*) override { refuse(); }
    void store_token_config(const VXLX_token_config_record*, BOOL) override { refuse(); }
    void get_key_info(VXLX_user_key_info*) override { refuse(); }
    void set_key_info(const VXLX_user_key_info*) override { refuse(); }
    DWORD get_token_type() override { return token_type_; }
    void set_token_type(DWORD) override { refuse(); }
    DWORD get_secured_value() override { refuse(); }
    void set_secured_value(DWORD, BOOL) override { refuse(); }
    void get_field(DWORD, WCHAR*, DWORD, WCHAR*, DWORD) override { refuse(); }
    void get_field_a(DWORD, char*, DWORD, char*, DWORD) override { refuse(); }
    void set_field(DWORD, const WCHAR*, const WCHAR*) override { refuse(); }
    void set_field_a(DWORD, const char*, const char*) override { refuse(); }
    void set_user_key_record(VXLX_auth_data*, BOOL) override { refuse(); }
    void set_user_disk_key(VXLX_auth_data*, BOOL) override { refuse(); }
    void get_user_disk_key(VXLX_auth_data*) override { refuse(); }
    DWORD get_plain_value() override { refuse(); }
    void set_plain_value(DWORD) override { refuse(); }
    DWORD get_algorithm_id() override { refuse(); }
    void set_auth_data(const BYTE*) override { refuse(); }
    void get_auth_data(BYTE*) override { refuse(); }
    void unlock_with_auth_data(VXLX_auth_data*) override { refuse(); }
    BOOL is_enabled() override { refuse(); }
    void set_enabled(BOOL) override { refuse(); }
    void set_time_record(const BYTE*) override { refuse(); }
    void get_time_record(BYTE*) override { refuse(); }
    DWORD get_sealed_time() override { refuse(); }
    void set_sealed_time(DWORD) override { refuse(); }
    DWORD get_sealed_record(BYTE*, BOOL) override { refuse(); }
    void set_sealed_record(BYTE*, DWORD, BOOL) override { refuse(); }
    DWORD get_password_history(DWORD*) override { refuse(); }
    void set_password_history(const DWORD*, DWORD) override { refuse(); }
    VXLX_auth_data* read_user_key_record_into_own() override { refuse(); }
    void load_records(BOOL, BOOL) override { refuse(); }

private:
    // Static and noreturn: it needs no object state, and the compiler knows that control doesn't
    // come back to the override.
    [[noreturn]] static void refuse() { VXLX_throw(not_supported); }
    // Needs an exact match with the type given at construction, and runs before any data is
    // touched.
    void check_type(DWORD type) const {
        if (type != token_type_) {
            VXLX_throw(wrong_token_type);
        }
    }

    DWORD id_;
    DWORD token_type_;
    VXLX_auth_data key_record_;
    // Empty until the first write, so reading it before enrolment gives length 0 and no error.
    std::vector<BYTE> token_data_;
    int token_data_writes_ = 0;
};
