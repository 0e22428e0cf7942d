#pragma once
// The password and logon policy of a datastore user: the stored token
// configuration and key information records, VXUSER_tok_config which holds
// them and decides logons, new passwords and expiry on them, and
// VXUSER_tok_config_data, the container of further numbered items.
// Both classes are exported by the client library for token modules.

#include "vxlx/record_magic.h"
#include "win32/time.h"
#include "win32/types.h"

#include <bit>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Records, stored as they are (packed, little-endian, unaligned fields).

#pragma pack(push, 1)
// One logon-hour rule. Day codes: 0 empty rule, 1-7 one weekday (1 Sunday),
// 8 every day, 9 Monday to Friday, 10 Saturday and Sunday; others never match.
// Hours admit from_hour <= h < to_hour, to_hour 0 meaning 24.
struct VXUSER_logon_hour_rule {
    BYTE day_code;
    BYTE from_hour;
    BYTE to_hour;
};

struct VXLX_token_config_record {
    DWORD magic;                         // VXLX_RECORD_MAGIC
    DWORD disabled;                      // non-zero: the user may not log on
    DWORD field_8;                       // carried, not read by the policy
    BYTE field_12;                       // carried, not read by the policy
    WORD max_password_age;               // days, 0 = never expires (item 7)
    WORD expiry_warning;                 // days (item 8)
    WORD history_size;                   // (item 6)
    BYTE min_length;                     // (item 3)
    BYTE max_length;                     // (item 2)
    BYTE min_letters;                    // (item 9)
    BYTE min_digits;                     // (item 10)
    BYTE min_punctuation;                // (item 12)
    BYTE min_letters_or_digits;          // (item 11)
    DWORD flags;                         // VXUSER_POLICY_* (item 1)
    DWORD valid_from;                    // seconds since 1992 local time, 0 = no bound
    DWORD valid_until;                   // same unit, 0 = no bound
    VXUSER_logon_hour_rule logon_hours[24];
    BYTE tail[68];                       // carried, not read by the policy
};

struct VXLX_user_key_info {
    BYTE item_5;
    BYTE item_4;
    DWORD key_length;                    // bytes
    DWORD reserved;                      // 0
    WORD item_13;
    BYTE tail[14];                       // carried, not read by the policy
};

// Header of one entry of a VXUSER_tok_config_data buffer; `length` data
// bytes follow it without padding.
struct VXUSER_TCD_HDR {
    DWORD key;
    DWORD length;
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");
static_assert(sizeof(VXUSER_logon_hour_rule) == 3);
static_assert(sizeof(VXLX_token_config_record) == 177);
static_assert(offsetof(VXLX_token_config_record, disabled) == 4);
static_assert(offsetof(VXLX_token_config_record, field_8) == 8);
static_assert(offsetof(VXLX_token_config_record, field_12) == 12);
static_assert(offsetof(VXLX_token_config_record, max_password_age) == 13);
static_assert(offsetof(VXLX_token_config_record, expiry_warning) == 15);
static_assert(offsetof(VXLX_token_config_record, history_size) == 17);
static_assert(offsetof(VXLX_token_config_record, min_length) == 19);
static_assert(offsetof(VXLX_token_config_record, max_length) == 20);
static_assert(offsetof(VXLX_token_config_record, min_letters) == 21);
static_assert(offsetof(VXLX_token_config_record, min_digits) == 22);
static_assert(offsetof(VXLX_token_config_record, min_punctuation) == 23);
static_assert(offsetof(VXLX_token_config_record, min_letters_or_digits) == 24);
static_assert(offsetof(VXLX_token_config_record, flags) == 25);
static_assert(offsetof(VXLX_token_config_record, valid_from) == 29);
static_assert(offsetof(VXLX_token_config_record, valid_until) == 33);
static_assert(offsetof(VXLX_token_config_record, logon_hours) == 37);
static_assert(offsetof(VXLX_token_config_record, tail) == 109);
static_assert(sizeof(VXLX_user_key_info) == 26);
static_assert(offsetof(VXLX_user_key_info, item_4) == 1);
static_assert(offsetof(VXLX_user_key_info, key_length) == 2);
static_assert(offsetof(VXLX_user_key_info, reserved) == 6);
static_assert(offsetof(VXLX_user_key_info, item_13) == 10);
static_assert(sizeof(VXUSER_TCD_HDR) == 8);

// Policy flags (VXLX_token_config_record::flags).
inline constexpr DWORD VXUSER_POLICY_NO_CHANGE = 0x01;          // the user may not change it
inline constexpr DWORD VXUSER_POLICY_NO_DEFAULT = 0x02;         // default password refused / must change
inline constexpr DWORD VXUSER_POLICY_NO_ANAGRAM = 0x04;
inline constexpr DWORD VXUSER_POLICY_NO_SEQUENCE = 0x08;        // only trailing digits changed
inline constexpr DWORD VXUSER_POLICY_NO_TRIVIAL = 0x10;
inline constexpr DWORD VXUSER_POLICY_NO_PALINDROME = 0x20;
inline constexpr DWORD VXUSER_POLICY_NO_USER_NAME = 0x40;
inline constexpr DWORD VXUSER_POLICY_THREE_CLASSES = 0x80;      // 3 of lower, upper, digit, punctuation

// Codes the policy throws.
inline constexpr DWORD VXUSER_E_USER_LOCKED = 0xE0010001;
inline constexpr DWORD VXUSER_E_PASSWORD_TOO_SHORT = 0xE0010010;
inline constexpr DWORD VXUSER_E_PASSWORD_TOO_LONG = 0xE0010011;
inline constexpr DWORD VXUSER_E_PASSWORD_REUSED = 0xE0010012;
inline constexpr DWORD VXUSER_E_PASSWORD_RULE = 0xE0010013;
inline constexpr DWORD VXUSER_E_PASSWORD_EXPIRED = 0xE0010014;  // or a change is required
inline constexpr DWORD VXUSER_E_DEFAULT_PASSWORD = 0xE0010015;
inline constexpr DWORD VXUSER_E_NO_USER = 0xE0010020;
inline constexpr DWORD VXUSER_E_UNKNOWN_ITEM = 0xE0010023;
inline constexpr DWORD VXUSER_E_USER_INVALIDATED = 0xE0010024;
inline constexpr DWORD VXUSER_E_USER_NOT_ACTIVE = 0xE0010025;
inline constexpr DWORD VXUSER_E_USER_DISABLED = 0xE0010026;
inline constexpr DWORD VXUSER_E_OUT_OF_HOURS = 0xE0010027;

// Item of get_config_item(item, out) that answers the user's name.
inline constexpr DWORD VXUSER_ITEM_USER_NAME = 100;
// Units the name answer may need: 256 characters and the terminator.
inline constexpr std::size_t VXUSER_USER_NAME_UNITS = 257;

// Template classes of check_template_char.
inline constexpr DWORD VXUSER_CLASS_LETTER = 0;
inline constexpr DWORD VXUSER_CLASS_DIGIT = 1;
inline constexpr DWORD VXUSER_CLASS_PUNCTUATION = 2;
inline constexpr DWORD VXUSER_CLASS_LETTER_OR_DIGIT = 3;

// ---------------------------------------------------------------------------
// The policy over one user's two records. The deriving class (the datastore
// user) fills the records and supplies the seven pure operations. Checks
// only read: a failure throws VXLX_error with one of the codes above and
// leaves both records as they were. "Now" is the local time of the platform
// clock. Texts are terminated UTF-16; a null text reads as empty. Character
// classes follow Unicode under a fixed C.UTF-8 locale, whatever the process
// locale; surrogate units belong to no class. One object serves one thread.
//
// The virtual operations are declared in slot order (0-25); the destructor is
// protected and not virtual, so objects are never deleted through this base.
class VXUSER_tok_config {
public:
    VXUSER_tok_config();
    // Copy both records byte for byte, nothing else.
    VXUSER_tok_config(const VXUSER_tok_config& other);
    VXUSER_tok_config& operator=(const VXUSER_tok_config& other);

    // 0: the value of item 1-13. No user loaded 0xE0010020; a secure item of a
    // locked user 0xE0010001; any other item 0xE0010023.
    virtual DWORD get_config_item(DWORD item);
    // 1: writes the answer to `out` (when not null) and returns its size in
    // bytes: for item 100 the user's name, UTF-16 with its terminator, which
    // needs room for VXUSER_USER_NAME_UNITS units; for any other item the u32
    // of slot 0 (4 bytes, same errors). Callers that know their buffer's size
    // use get_config_item_into.
    virtual DWORD get_config_item(DWORD item, void* out);
    // 2: throws the first failing test: not loaded, locked, not active,
    // disabled, out of hours, invalidated.
    virtual void check_logon_allowed();
    // 3: throws when `new_password` breaks a rule. `old_password` may be
    // null; `history` holds `history_count` values of hash_password, oldest
    // first, and may be null when the count is 0.
    virtual void check_new_password_conformance(const WCHAR* old_password,
                                                const WCHAR* new_password,
                                                const DWORD* history, DWORD history_count);
    // 4: 0, or the days left when the password expires within the warning
    // period. Throws 0xE0010015 for the refused default password and
    // 0xE0010014 when it expired, a change is required, or `last_change` (local
    // time) is null or not a valid date.
    virtual DWORD check_password_expiry(const WCHAR* password, const SYSTEMTIME* last_change);
    // 5: true unless the user may not change the password.
    virtual BOOL is_password_change_allowed();

    // Slot 1 with the size of `out` in bytes: the name is cut to fit and
    // stays terminated; a u32 answer needs 4 bytes. Returns the bytes
    // written, or with a null `out` the bytes the whole answer needs.
    DWORD get_config_item_into(DWORD item, void* out, std::size_t out_size);

protected:
    // 6: the user's name, at most 256 characters, cut to `size` units with
    // its terminator (size > 0).
    virtual void get_user_name(WCHAR* buffer, DWORD size) = 0;
    // 7-19: the rules. is_today and is_now read the clock on each call;
    // is_user_out_of_hours reads it once and applies the same day and hour
    // rules to that one reading, so a check across midnight cannot pair one
    // day's weekday with the next day's hour.
    virtual BOOL is_today(DWORD day_code);
    virtual BOOL is_now(DWORD from_hour, DWORD to_hour);
    virtual BOOL is_anagram(const WCHAR* old_password, const WCHAR* new_password);
    virtual BOOL is_sequence(const WCHAR* old_password, const WCHAR* new_password);
    virtual BOOL is_palindrome(const WCHAR* text);
    // "password", or a line of VxTokens\Data\TrivialPwds.dat in the policy
    // folder, ignoring case. The file is opened for each call; a file that
    // is missing or cannot be read adds nothing.
    virtual BOOL is_trivial(const WCHAR* text);
    virtual BOOL check_template_char(DWORD template_class, WCHAR character);
    virtual BOOL match_template(const WCHAR* text);
    virtual BOOL is_item_secure(DWORD item);
    virtual BOOL is_user_invalidated();
    virtual BOOL is_user_active();
    virtual BOOL is_user_disabled();
    virtual BOOL is_user_out_of_hours();
    // 20-25, supplied by the deriving class.
    virtual BOOL is_user_loaded() = 0;
    // The encrypted records were read with the right key.
    virtual BOOL is_user_unlocked() = 0;
    // The value kept in the password history for a text.
    virtual DWORD hash_password(const WCHAR* text) = 0;
    virtual BOOL is_default_password(const WCHAR* text) = 0;
    virtual BOOL is_change_required() = 0;
    // The folder that holds VxTokens\Data\TrivialPwds.dat, terminated, cut
    // to `size` units (size > 0).
    virtual void get_policy_dir(WCHAR* out, DWORD size) = 0;

    ~VXUSER_tok_config();


protected:
    VXLX_token_config_record token_config_;
    VXLX_user_key_info key_info_;

private:
    void require_loaded();
    void require_unlocked();
    void check_password_form(const WCHAR* old_password, const WCHAR* new_password);
    void check_history(const WCHAR* new_password, const DWORD* history, DWORD history_count);
    BOOL is_user_name(const WCHAR* text);
};

// ---------------------------------------------------------------------------
// Numbered items in one buffer: entries of a VXUSER_TCD_HDR and its data,
// without padding. The object owns its buffer (from alloc_buffer) and frees
// it exactly once; it only ever holds a valid buffer, one whose entries end
// exactly at its end. Copies copy the buffer, moves transfer it. Growth past
// 4 GiB or a failed allocation throws 0xE0000001 and changes nothing. One
// object serves one thread.
class VXUSER_tok_config_data {
public:
    VXUSER_tok_config_data() noexcept;
    ~VXUSER_tok_config_data();
    VXUSER_tok_config_data(const VXUSER_tok_config_data& other);
    VXUSER_tok_config_data(VXUSER_tok_config_data&& other) noexcept;
    VXUSER_tok_config_data& operator=(const VXUSER_tok_config_data& other);
    VXUSER_tok_config_data& operator=(VXUSER_tok_config_data&& other) noexcept;

    // A zeroed block of `size` bytes for set_buffer; 0xE0000001 on failure.
    static void* alloc_buffer(DWORD size);
    // Frees a block of alloc_buffer; null is allowed.
    static void free_buffer(void* buffer) noexcept;

    // Frees the held buffer and takes `buffer` (from alloc_buffer, `length`
    // bytes). It is kept only when valid and at least 8 bytes long; otherwise
    // it is freed, the object left empty and false returned.
    bool set_buffer(void* buffer, DWORD length) noexcept;
    // The held buffer (borrowed; null when empty) and its length.
    const void* get_buffer(DWORD* length) const noexcept;
    void close() noexcept;

    // Data bytes of the first entry of `key`; 0 when there is none.
    DWORD get_config_data_size(DWORD key) const noexcept;
    // The first entry's data (borrowed until the next change), or null.
    const void* get_config_data(DWORD key) const noexcept;
    // With data and a length equal to the entry's, overwrites it in place;
    // otherwise removes the key's entry and, when data and a non-zero length
    // are given, appends a new one at the end. `data` may point into the
    // object's own buffer.
    void set_config_data(DWORD key, const void* data, DWORD length);

protected:
    // The first entry of `key` whose header and data lie inside the buffer,
    // or null.
    const VXUSER_TCD_HDR* get_entry(DWORD key) const noexcept;

private:
    void replace_entry(const VXUSER_TCD_HDR* removed, DWORD key, const void* data, DWORD length);

    BYTE* buffer_;
    DWORD length_;
};
