/*
 * Gives modules and library objects a set of pure virtual services to call back into: tracing,
 * settings, text conversion, prompts, readers, keys and random bytes. A token module receives the
 * widest table, a reader module a short subset, and library objects a third that adds setting
 * writes, key handles and a way across to the token table. Most data travels through
 * caller-supplied buffers, and keys travel in VXLX_auth_data objects. Requests outside the fixed
 * slots go through control with a fixed-size record, whose layout is pinned by the assertions
 * here.
 */
#pragma once
// The host interfaces: what every host program of the system offers the
// client library and the loadable modules. One host object carries the three
// interfaces in this order: VXTOK_host (primary), VXRDR_host, VXLX_host. Their
// slot order is the contract with the modules, so every host keeps it exactly.
// Failures are thrown as 32-bit codes; texts are UTF-16 unless named narrow
// (ANSI code page); wide buffer sizes are in characters unless noted.

#include <cstddef>

#include "win32/types.h"

// Only pointers to this type and to VXRDR_reader appear below, so forward declarations are enough.
// A caller that reads a key's bytes needs auth_data.h as well.
class VXLX_auth_data;
class VXRDR_reader;

// Host flag word (get_flags).
inline constexpr DWORD VXLX_HOST_UI = 0x1;          // icons are icon handles; time records also in UTC
// The flags are separate bits and can be combined, so test them with a mask. A word of 0x10001
// carries both VXLX_HOST_UI and VXLX_HOST_SUITE, and comparing it for equality with either one
// fails.
inline constexpr DWORD VXLX_HOST_PREBOOT = 0x2;     // *.DLM modules, no installation
inline constexpr DWORD VXLX_HOST_SUITE = 0x10000;   // suite-domain and console hosts: no reader

// Prompt answers.
inline constexpr INT VXLX_PROMPT_OK = 1;
// Cancel is non-zero too, so testing an answer for truth cannot tell it from OK; compare with the
// named value.
inline constexpr INT VXLX_PROMPT_CANCEL = 2;
inline constexpr INT VXLX_PROMPT_OK_CHANGE = 3;

// Counted in characters: a wide buffer of this size takes 260 * 2 = 520 bytes, a narrow one 260.
inline constexpr std::size_t VXLX_PATH_CHARS = 260;

// Control requests (control slot). A request whose buffer is null or whose
// size differs from the record's is not answered.
enum VXLX_control_request : DWORD {
    // These numbers cross the module boundary as plain DWORDs, so an existing value must not be
    // renumbered.
    VXLX_CONTROL_GET_FOLDER = 1,
    VXLX_CONTROL_VERIFY_MODULE = 2,
    VXLX_CONTROL_SET_VERIFICATION = 3,
    VXLX_CONTROL_GET_VERIFICATION = 4,
};

// The kinds start at 0, so a zero-filled VXLX_folder_request already asks for VXLX_FOLDER_MODULE.
enum VXLX_folder_kind : DWORD {
    VXLX_FOLDER_MODULE = 0,
    VXLX_FOLDER_COMMON_DATA = 1,
    VXLX_FOLDER_USER_DATA = 2,
    VXLX_FOLDER_SHARED_DATA = 3,
    VXLX_FOLDER_TOKEN_LANGUAGE = 4,
};

// The size passed to control must be exactly sizeof this record, or the request goes unanswered.
// Changing VXLX_PATH_CHARS therefore breaks every module built with the old value.
struct VXLX_folder_request {
    DWORD kind;
    WCHAR path[VXLX_PATH_CHARS];
};
static_assert(sizeof(VXLX_folder_request) == 524);
static_assert(offsetof(VXLX_folder_request, path) == 4);

struct VXLX_verify_request {
    WCHAR path[VXLX_PATH_CHARS];
    // Lands at 260 * 2 = 520, already a multiple of 4, so no padding comes before it.
    DWORD result;
    // 524 is the end of result (520 + 4), which leaves 256 bytes to fill the record up to 780. A
    // field added later has to be taken out of this array so that the total stays the same.
    BYTE reserved[780 - 524];
};
static_assert(sizeof(VXLX_verify_request) == 780);
static_assert(offsetof(VXLX_verify_request, result) == 520);

// The interface handed to token modules (VXTOK_new). 42 slots.
class VXTOK_host {
public:
    virtual DWORD get_flags() = 0;                                                     // 0
    // No size is passed, so the host cannot detect a short buffer: the caller must supply room for
    // VXLX_PATH_CHARS characters, here 520 bytes.
    virtual void get_module_dir(WCHAR* buffer) = 0;                                    // 1: 260
    virtual void get_module_dir_a(char* buffer) = 0;                                   // 2: 260
    // The arguments after the format pass through an ellipsis, so they are not converted to the
    // types the format expects; a mismatch is undefined behaviour.
    virtual void trace_w(DWORD level, const WCHAR* format, ...) = 0;                   // 3
    virtual void trace(DWORD level, const char* format, ...) = 0;                      // 4
    virtual DWORD get_setting_string(const WCHAR* section, const WCHAR* key,
                                     const WCHAR* default_value, WCHAR* out,
                                     DWORD out_size) = 0;                              // 5
    // The result has no separate sign for a missing setting. A caller that must know passes a
    // default that no real setting can have.
    virtual INT get_setting_int(const WCHAR* section, const WCHAR* key,
                                INT default_value) = 0;                                // 6
    // Further arguments are accepted and ignored.
    virtual void report_error(DWORD code, ...) = 0;                                    // 7
    virtual void display_error(DWORD code) = 0;                                        // 8
    virtual void get_error_description(DWORD code, WCHAR* out, DWORD out_size) = 0;   // 9
    virtual void to_narrow(const WCHAR* text, char* out, DWORD out_bytes) = 0;         // 10
    // The size is in bytes although the output is wide, unlike get_setting_string and
    // get_error_description. For a WCHAR[260] pass 520 here and 260 there.
    virtual void to_wide(const char* text, WCHAR* out, DWORD out_bytes) = 0;          // 11
    virtual BOOL is_narrow_text(const WCHAR* text) = 0;                                // 12
    virtual void report_event(DWORD event_code, DWORD data) = 0;                       // 13
    // No output length is passed, so the key object is the only place where the size of the result
    // can show. It holds at most 128 bytes.
    virtual void derive_key(const WCHAR* password, const BYTE* salt, DWORD salt_length,
                            DWORD iterations, VXLX_auth_data* key) = 0;                // 14
    virtual void derive_key_a(const char* password, const BYTE* salt, DWORD salt_length,
                              DWORD iterations, VXLX_auth_data* key) = 0;              // 15
    virtual void fold_text_a(const char* text, BYTE* out, DWORD out_length) = 0;       // 16
    // Counts WORD cells, not bytes: 8 cells need a 16-byte buffer, while fold_text_a with a length
    // of 8 needs 8 bytes.
    virtual void fold_text(const WCHAR* text, WORD* out, DWORD cell_count) = 0;        // 17
    virtual DWORD crc_text(const WCHAR* text) = 0;                                     // 18
    // The first argument of the prompts is a message text that hosts ignore.
    virtual INT password_prompt(const WCHAR* message, WCHAR* password,
                                DWORD flags) = 0;                                      // 19: 256
    // Two output buffers and no size for either, so both must be large enough before the call.
    virtual INT username_password_prompt(const WCHAR* message, WCHAR* user_name,
                                         WCHAR* password, DWORD flags) = 0;            // 20
    virtual INT username_prompt(const WCHAR* message, WCHAR* user_name,
                                DWORD flags) = 0;                                      // 21: 256
    virtual INT new_password_prompt(const WCHAR* message, WCHAR* password,
                                    DWORD flags) = 0;                                  // 22: 256
    virtual INT token_insert_prompt(const WCHAR* token_name, const WCHAR* reader_name,
                                    DWORD ignored, INT* polled) = 0;                   // 23
    virtual void display_password_expiry_warning(DWORD days) = 0;                      // 24
    virtual INT wait_for_logon_timeout(DWORD minutes) = 0;                             // 25
    virtual INT display_message_ex(DWORD message_code, DWORD flags) = 0;               // 26
    virtual void get_saved_text(WCHAR* out, DWORD out_size) = 0;                       // 27
    // There is no slot to release the text, so the caller must not free it, and const forbids
    // writing to it.
    virtual const WCHAR* get_default_password() = 0;                                   // 28
    virtual void get_token_text(DWORD token_type, WCHAR* out) = 0;                     // 29
    // Pair each reader with release_reader, on the exception path too, since failures are thrown.
    // The caller cannot delete it: the destructor of VXRDR_reader is protected.
    virtual VXRDR_reader* get_reader(DWORD reader_class, DWORD index) = 0;             // 30
    virtual void release_reader(VXRDR_reader* reader) = 0;                             // 31
    virtual DWORD get_default_algorithm() = 0;                                         // 32
    // The single buffer is both input and output, so the caller's data is overwritten. The iv is
    // passed as a 32-bit number, not as a pointer to an IV block.
    virtual void crypt_with_key(DWORD algorithm_id, DWORD mode, DWORD iv,
                                VXLX_auth_data* key, void* buffer, DWORD length) = 0;  // 33
    virtual void crypt_with_default_algorithm(DWORD mode, DWORD iv, VXLX_auth_data* key,
                                              void* buffer, DWORD length) = 0;         // 34
    // The total length is not passed: the buffer must cover block_size * block_count bytes, for
    // example 512 * 8 = 4096.
    virtual void crypt_blocks_with_key(DWORD algorithm_id, DWORD mode, DWORD block_size,
                                       DWORD block_count, DWORD first_block,
                                       VXLX_auth_data* key, void* buffer) = 0;         // 35
    virtual void generate_key(DWORD algorithm_id, VXLX_auth_data* key) = 0;            // 36
    // Length comes first here, but second in add_external_entropy and in VXENT_get_random_fn.
    virtual void get_random(DWORD length, void* buffer) = 0;                           // 37
    // 1 when answered.
    virtual DWORD control(DWORD request, void* buffer, DWORD size, void* out,
                          DWORD* out_size) = 0;                                        // 38
    // The destructor sits in the middle of the table and must stay there: moving it to the end
    // would shift the two operations below it. Being public and virtual, it lets the whole host
    // object be deleted through a VXTOK_host pointer.
    virtual ~VXTOK_host() = default;                                                   // 39
    virtual BOOL verify_module(const WCHAR* path) = 0;                                 // 40
    virtual DWORD add_external_entropy(void* buffer, DWORD length) = 0;                // 41
};

// The interface handed to reader modules (VXRDR_new). 14 slots, each the
// VXTOK_host operation of the same name.
class VXRDR_host {
public:
    // Slot numbers differ between the interfaces even for equal names: trace_w is slot 1 here and
    // slot 3 in VXTOK_host. Signatures must stay identical, so that one override in a host class
    // serves each interface that declares it.
    virtual DWORD get_flags() = 0;                                                     // 0
    virtual void trace_w(DWORD level, const WCHAR* format, ...) = 0;                   // 1
    virtual void trace(DWORD level, const char* format, ...) = 0;                      // 2
    virtual void get_module_dir(WCHAR* buffer) = 0;                                    // 3
    virtual void get_module_dir_a(char* buffer) = 0;                                   // 4
    virtual DWORD get_setting_string(const WCHAR* section, const WCHAR* key,
                                     const WCHAR* default_value, WCHAR* out,
                                     DWORD out_size) = 0;                              // 5
    virtual INT get_setting_int(const WCHAR* section, const WCHAR* key,
                                INT default_value) = 0;                                // 6
    virtual void report_error(DWORD code, ...) = 0;                                    // 7
    virtual void get_error_description(DWORD code, WCHAR* out, DWORD out_size) = 0;   // 8
    virtual void to_narrow(const WCHAR* text, char* out, DWORD out_bytes) = 0;         // 9
    virtual void to_wide(const char* text, WCHAR* out, DWORD out_bytes) = 0;          // 10
    virtual BOOL is_narrow_text(const WCHAR* text) = 0;                                // 11
    virtual void report_event(DWORD event_code, DWORD data) = 0;                       // 12
    // An unanswered request is told by the result, not by an exception, so compare it with 1
    // before using any output.
    virtual DWORD control(DWORD request, void* buffer, DWORD size, void* out,
                          DWORD* out_size) = 0;                                        // 13

protected:
    // Protected, so deleting through a VXRDR_host pointer does not compile, and non-virtual, so it
    // adds no slot.
    ~VXRDR_host() = default;  // the host object is destroyed through VXTOK_host
};

// The interface the client library's own objects use. 34 slots.
class VXLX_host {
public:
    virtual DWORD get_flags() = 0;                                                     // 0
    virtual void trace_w(DWORD level, const WCHAR* format, ...) = 0;                   // 1
    virtual void trace(DWORD level, const char* format, ...) = 0;                      // 2
    virtual void report_error(DWORD code, ...) = 0;                                    // 3
    virtual void display_error(DWORD code) = 0;                                        // 4
    virtual void get_error_description(DWORD code, WCHAR* out, DWORD out_size) = 0;   // 5
    virtual void get_error_description_a(DWORD code, char* out, DWORD out_bytes) = 0;  // 6
    virtual void get_module_dir(WCHAR* buffer) = 0;                                    // 7
    virtual void get_module_dir_a(char* buffer) = 0;                                   // 8
    virtual DWORD get_setting_string(const WCHAR* section, const WCHAR* key,
                                     const WCHAR* default_value, WCHAR* out,
                                     DWORD out_size) = 0;                              // 9
    virtual INT get_setting_int(const WCHAR* section, const WCHAR* key,
                                INT default_value) = 0;                                // 10
    virtual void write_setting_string(const WCHAR* section, const WCHAR* key,
                                      const WCHAR* value) = 0;                         // 11
    virtual void write_setting_int(const WCHAR* section, const WCHAR* key,
                                   INT value) = 0;                                     // 12
    // The interfaces are unrelated types at different places within the host object, so a
    // reinterpret_cast from VXLX_host would yield a wrong pointer. This slot gives the right one.
    virtual VXTOK_host* get_token_host() = 0;                                          // 13
    virtual void report_event(DWORD event_code, DWORD data) = 0;                       // 14
    virtual void report_user_event(DWORD event_code, DWORD user_id, DWORD kind,
                                   DWORD data) = 0;                                    // 15
    virtual void to_narrow(const WCHAR* text, char* out, DWORD out_bytes) = 0;         // 16
    virtual void to_wide(const char* text, WCHAR* out, DWORD out_bytes) = 0;          // 17
    virtual BOOL is_narrow_text(const WCHAR* text) = 0;                                // 18
    virtual DWORD crc_text(const WCHAR* text) = 0;                                     // 19
    virtual const WCHAR* get_default_password() = 0;                                   // 20
    virtual void get_token_text(DWORD token_type, WCHAR* out) = 0;                     // 21
    virtual DWORD get_default_algorithm() = 0;                                         // 22
    virtual DWORD get_algorithm_key_size(DWORD algorithm_id) = 0;                      // 23
    // Takes a handle from create_algorithm_key, so one prepared key can serve many calls;
    // crypt_with_key takes the key object instead and leaves the caller no handle to release.
    virtual void algorithm_crypt_bytes(DWORD algorithm_id, DWORD mode, DWORD iv,
                                       DWORD key_handle, void* buffer,
                                       DWORD length) = 0;                              // 24
    virtual void crypt_with_key(DWORD algorithm_id, DWORD mode, DWORD iv,
                                VXLX_auth_data* key, void* buffer, DWORD length) = 0;  // 25
    virtual void crypt_with_default_algorithm(DWORD mode, DWORD iv, VXLX_auth_data* key,
                                              void* buffer, DWORD length) = 0;         // 26
    virtual void crypt_blocks_with_key(DWORD algorithm_id, DWORD mode, DWORD block_size,
                                       DWORD block_count, DWORD first_block,
                                       VXLX_auth_data* key, void* buffer) = 0;         // 27
    // The handle is the caller's to release.
    virtual DWORD create_algorithm_key(DWORD algorithm_id, VXLX_auth_data* key) = 0;   // 28
    // Needs the same algorithm id that the handle was created with. As a crypt call may throw
    // between the two, the release belongs in a guard or a catch path.
    virtual void release_algorithm_key(DWORD algorithm_id, DWORD key_handle) = 0;      // 29
    virtual void generate_key(DWORD algorithm_id, VXLX_auth_data* key) = 0;            // 30
    virtual void get_random(DWORD length, void* buffer) = 0;                           // 31
    // Length first and read-only data, whereas add_external_entropy takes a writable buffer first.
    virtual void add_entropy(DWORD length, const void* data) = 0;                      // 32
    virtual DWORD control(DWORD request, void* buffer, DWORD size, void* out,
                          DWORD* out_size) = 0;                                        // 33

protected:
    ~VXLX_host() = default;  // the host object is destroyed through VXTOK_host
};

// The entropy module's one export: fills 32 bytes, non-zero on success.
extern "C" {
using VXENT_get_random_fn = INT (*)(BYTE* buffer, DWORD length);
}
