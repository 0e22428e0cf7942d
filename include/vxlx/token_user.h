/*
 * Declares the calls a token module makes back into the library while it serves a request: enrol,
 * logon and the token's other user calls receive a VXTOK_user pointer and work through it. The
 * object stands for one open user at a time, so calls without a user id depend on which user was
 * opened before. Data crosses as plain values, caller-supplied buffers, fixed-size byte records
 * and VXLX_auth_data objects. Since the class is purely abstract, a module needs only this header
 * and the vtable, not the implementation.
 */
#pragma once
// What a token module sees of a datastore user: the 55-slot user interface
// handed to enrolment, logon, password change and control. Slot order is the
// contract with every token module. Failures are thrown as 32-bit codes.

#include <cstddef>

#include "win32/types.h"

// Forward declarations are enough because the interface passes these types by pointer only. Code
// that fills or reads one needs its full definition, such as SYSTEMTIME from win32/time_records.h.
class VXLX_auth_data;
struct SYSTEMTIME;
struct VXLX_token_config_record;
struct VXLX_user_key_info;

// control code: read one attribute of the open user.
inline constexpr DWORD VXTOK_USER_CTL_READ_ATTRIBUTE = 0x1000001;

// Request of VXTOK_USER_CTL_READ_ATTRIBUTE. It carries a buffer address, so
// the 64-bit record is larger than the 12 bytes of the 32-bit layout; the
// user compares the size with sizeof.
struct VXTOK_attribute_request {
    DWORD attribute_id;               // 0
    // The field is overwritten by the answer, so set it again before reusing the record. To read
    // an attribute of unknown length, send a null buffer, get for example 40 back, allocate 40
    // bytes and repeat the request with size 40.
    DWORD size;                       // 4: buffer size in, bytes read (or attribute size) out
    void* buffer;                     // 8: null asks for the size only
};
// With 32-bit pointers the record is 4 + 4 + 4 = 12 bytes. With 64-bit pointers the buffer still
// starts at 8 and the record is 16 bytes, so the first operand is true and the check passes.
static_assert(sizeof(void*) != 4 || sizeof(VXTOK_attribute_request) == 12);

inline constexpr std::size_t VXTOK_TIME_RECORD_SIZE = 24;
// The slots that move these records take bare BYTE pointers without a length, so the compiler
// cannot catch a short array. Size buffers with these constants.
inline constexpr std::size_t VXTOK_SEALED_RECORD_SIZE = 1598;

// Calls are bound to slot numbers when a module is built. A method inserted after slot 13, for
// example, would receive the calls that an already built module meant for get_token_data at 14.
class VXTOK_user {
public:
    virtual void open(DWORD user_id) = 0;                                              // 0
    virtual BOOL next(BOOL restart) = 0;                                               // 1
    virtual DWORD get_id() = 0;                                                        // 2
    virtual DWORD find_by_name(const WCHAR* name) = 0;                                 // 3
    virtual DWORD get_config_item(DWORD item) = 0;                                     // 4
    // Shares its name with slot 4 but is a slot of its own, chosen by the second argument. No
    // buffer size is passed, so the caller must know how large the item is before asking.
    virtual DWORD get_config_item(DWORD item, void* out) = 0;                          // 5: bytes
    virtual void check_logon_allowed() = 0;                                            // 6
    virtual void check_new_password_conformance(const WCHAR* old_password,
                                                const WCHAR* new_password,
                                                const DWORD* history,
                                                DWORD history_count) = 0;              // 7
    virtual DWORD check_password_expiry(const WCHAR* password,
                                        const SYSTEMTIME* last_change) = 0;            // 8
    virtual BOOL is_password_change_allowed() = 0;                                     // 9
    virtual void unlock(VXLX_auth_data* key_source) = 0;                               // 10
    virtual VXLX_auth_data* get_key_record() = 0;                                      // 11
    // Fills an object the caller supplies, whereas slots 11 and 53 return a pointer. The interface
    // has no slot for handing such a pointer back.
    virtual DWORD read_user_key_record(VXLX_auth_data* out) = 0;                       // 12
    virtual void set_token_data(DWORD token_type, const void* data, DWORD length,
                                DWORD time_flag) = 0;                                  // 13
    virtual DWORD get_token_data(DWORD token_type, void* buffer, DWORD size) = 0;      // 14
    virtual void set_config_data(DWORD item, const void* data, DWORD length) = 0;      // 15
    virtual DWORD get_config_data(DWORD item, void* buffer, DWORD size) = 0;           // 16
    virtual DWORD set_state(DWORD value, DWORD kind) = 0;                              // 17
    virtual void report_event(DWORD event_code, DWORD data) = 0;                       // 18
    // 1 when answered.
    virtual DWORD control(DWORD code, void* request, DWORD size, DWORD reserved1,
                          DWORD reserved2) = 0;                                        // 19
    virtual void create(DWORD user_id, const WCHAR* name,
                        const VXLX_token_config_record* config,
                        const VXLX_user_key_info* key_info, DWORD token_type,
                        DWORD algorithm_id, VXLX_auth_data* key_source) = 0;           // 20
    virtual void get_user_name_a(char* buffer, DWORD size) = 0;                        // 21
    virtual void get_token_config(VXLX_token_config_record* out) = 0;                  // 22
    // The plain_write flag recurs in slots 29, 34 and 35. The matching getters have no such
    // parameter, so a reader cannot say which form it expects.
    virtual void store_token_config(const VXLX_token_config_record* config,
                                    BOOL plain_write) = 0;                             // 23
    virtual void get_key_info(VXLX_user_key_info* out) = 0;                            // 24
    virtual void set_key_info(const VXLX_user_key_info* key_info) = 0;                 // 25
    virtual DWORD get_token_type() = 0;                                                // 26
    virtual void set_token_type(DWORD token_type) = 0;                                 // 27
    virtual DWORD get_secured_value() = 0;                                             // 28
    virtual void set_secured_value(DWORD value, BOOL plain_write) = 0;                 // 29
    virtual void get_field(DWORD index, WCHAR* name, DWORD name_size, WCHAR* value,
                           DWORD value_size) = 0;                                      // 30
    virtual void get_field_a(DWORD index, char* name, DWORD name_size, char* value,
                             DWORD value_size) = 0;                                    // 31
    virtual void set_field(DWORD index, const WCHAR* name, const WCHAR* value) = 0;    // 32
    virtual void set_field_a(DWORD index, const char* name, const char* value) = 0;    // 33
    virtual void set_user_key_record(VXLX_auth_data* key, BOOL plain_write) = 0;       // 34
    virtual void set_user_disk_key(VXLX_auth_data* key, BOOL plain_write) = 0;         // 35
    virtual void get_user_disk_key(VXLX_auth_data* out) = 0;                           // 36
    virtual DWORD get_plain_value() = 0;                                               // 37
    virtual void set_plain_value(DWORD value) = 0;                                     // 38
    virtual DWORD get_algorithm_id() = 0;                                              // 39
    // Exactly 180 bytes are expected, the value of VXTOK_AUTH_RECORD_SIZE in token.h, which this
    // header does not include. Keep the two in step.
    virtual void set_auth_data(const BYTE* record) = 0;                                // 40: 180 bytes
    virtual void get_auth_data(BYTE* record) = 0;                                      // 41: 180 bytes
    virtual void unlock_with_auth_data(VXLX_auth_data* key_source) = 0;                // 42
    virtual BOOL is_enabled() = 0;                                                     // 43
    virtual void set_enabled(BOOL enabled) = 0;                                        // 44
    virtual void set_time_record(const BYTE* record) = 0;                              // 45: 24 bytes
    virtual void get_time_record(BYTE* out) = 0;                                       // 46: 24 bytes
    virtual DWORD get_sealed_time() = 0;                                               // 47
    virtual void set_sealed_time(DWORD value) = 0;                                     // 48
    virtual DWORD get_sealed_record(BYTE* out, BOOL open) = 0;                         // 49: 1598 bytes
    // The record is not const, unlike those of slots 40 and 45, so the implementation may change
    // the caller's bytes. Do not count on the buffer still holding the original content after the
    // call.
    virtual void set_sealed_record(BYTE* record, DWORD time, BOOL seal) = 0;           // 50: 1598 bytes
    // No capacity is passed, so the array must have room for the longest history that can be
    // stored. The entries and the count have the form that slot 7 takes.
    virtual DWORD get_password_history(DWORD* history) = 0;                            // 51: count
    virtual void set_password_history(const DWORD* history, DWORD count) = 0;          // 52
    virtual VXLX_auth_data* read_user_key_record_into_own() = 0;                       // 53
    virtual void load_records(BOOL read_config, BOOL check_magic) = 0;                 // 54

protected:
    // Being protected, it makes delete through a VXTOK_user pointer a compile error. Being
    // non-virtual, it takes no vtable entry, which leaves the table at slots 0 to 54.
    ~VXTOK_user() = default;  // owned by the library, never deleted by a module
};
