#pragma once
// The host-services object of every process that uses the client library:
// one object carrying the three host interfaces (VXTOK_host first, then
// VXRDR_host and VXLX_host), answering settings, trace, error texts,
// folders, algorithms, random bytes and prompts. This one is headless: its
// prompts answer cancel and its error display does nothing. Host programs
// derive their own environments from it and keep its slot order.
//
// Make one per process before any other library object and destroy it last.
// Any thread may call it. Trace, entropy, error-text and folder operations
// never throw; the others throw 32-bit codes (VXLX_error).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vxlx/host.h"
#include "win32/types.h"

class VXLX_algorithm_slot;
class VXLX_reader_manager;
class VXLX_trace_log_file;

// Buffer sizes of the host operations, in characters.
inline constexpr std::size_t VXLX_ENV_NAME_CHARS = 128;
inline constexpr std::size_t VXLX_ENV_TRACE_CHARS = 1024;
inline constexpr std::size_t VXLX_ENV_SAVED_TEXT_CHARS = 1024;
inline constexpr std::size_t VXLX_ENV_ERROR_TEXT_CHARS = 4096;

inline constexpr DWORD VXLX_ALGORITHM_COUNT = 256;
inline constexpr DWORD VXLX_TRACE_LEVEL_MODULES = 0x1000400;

// No module for the id, or no algorithm available.
inline constexpr DWORD VXLX_ERROR_NO_ALGORITHM = 0xE0060001;

class VXLX_environment : public VXTOK_host, public VXRDR_host, public VXLX_host {
public:
    // A null settings name is "<module base name>.INI", a null log name
    // "<module base name>.LOG"; given names are cut to 127 characters. Both
    // files live in the module's folder. Reads [Debug] Trace once. Sets the
    // process's error-text hook to this environment's lookup.
    VXLX_environment(HMODULE module, const WCHAR* settings_name, const WCHAR* log_name);
    // The same on a given installation folder, for a host that is not a
    // module of it (the pre-boot stand-in): modules, settings, log and the
    // signature check come from that folder; a null name is then the
    // program's base name with the extension.
    VXLX_environment(const std::u16string& folder, const WCHAR* settings_name,
                     const WCHAR* log_name);
    ~VXLX_environment() override;
    VXLX_environment(const VXLX_environment&) = delete;
    VXLX_environment& operator=(const VXLX_environment&) = delete;

    // --- the host operations (one implementation for the three tables) ---
    DWORD get_flags() override;
    void get_module_dir(WCHAR* buffer) override;
    void get_module_dir_a(char* buffer) override;
    void trace_w(DWORD level, const WCHAR* format, ...) override;
    void trace(DWORD level, const char* format, ...) override;
    DWORD get_setting_string(const WCHAR* section, const WCHAR* key, const WCHAR* default_value,
                             WCHAR* out, DWORD out_size) override;
    INT get_setting_int(const WCHAR* section, const WCHAR* key, INT default_value) override;
    void write_setting_string(const WCHAR* section, const WCHAR* key, const WCHAR* value) override;
    void write_setting_int(const WCHAR* section, const WCHAR* key, INT value) override;
    void report_error(DWORD code, ...) override;
    void display_error(DWORD code) override;
    void get_error_description(DWORD code, WCHAR* out, DWORD out_size) override;
    void get_error_description_a(DWORD code, char* out, DWORD out_bytes) override;
    void to_narrow(const WCHAR* text, char* out, DWORD out_bytes) override;
    void to_wide(const char* text, WCHAR* out, DWORD out_bytes) override;
    BOOL is_narrow_text(const WCHAR* text) override;
    void report_event(DWORD event_code, DWORD data) override;
    void report_user_event(DWORD event_code, DWORD user_id, DWORD kind, DWORD data) override;
    void derive_key(const WCHAR* password, const BYTE* salt, DWORD salt_length, DWORD iterations,
                    VXLX_auth_data* key) override;
    void derive_key_a(const char* password, const BYTE* salt, DWORD salt_length,
                      DWORD iterations, VXLX_auth_data* key) override;
    void fold_text_a(const char* text, BYTE* out, DWORD out_length) override;
    void fold_text(const WCHAR* text, WORD* out, DWORD cell_count) override;
    DWORD crc_text(const WCHAR* text) override;
    INT password_prompt(const WCHAR* message, WCHAR* password, DWORD flags) override;
    INT username_password_prompt(const WCHAR* message, WCHAR* user_name, WCHAR* password,
                                 DWORD flags) override;
    INT username_prompt(const WCHAR* message, WCHAR* user_name, DWORD flags) override;
    INT new_password_prompt(const WCHAR* message, WCHAR* password, DWORD flags) override;
    INT token_insert_prompt(const WCHAR* token_name, const WCHAR* reader_name, DWORD ignored,
                            INT* polled) override;
    void display_password_expiry_warning(DWORD days) override;
    INT wait_for_logon_timeout(DWORD minutes) override;
    INT display_message_ex(DWORD message_code, DWORD flags) override;
    void get_saved_text(WCHAR* out, DWORD out_size) override;
    // The installation's default password, read once at construction (see
    // default_password.h); the same text for every host of the machine.
    const WCHAR* get_default_password() override;
    void get_token_text(DWORD token_type, WCHAR* out) override;
    VXTOK_host* get_token_host() override;
    // The index-th reader of the class among the first 30 listed, opened
    // through the reader manager (made and loaded on first use; a failed
    // load throws and leaves none); null when there are not that many.
    VXRDR_reader* get_reader(DWORD reader_class, DWORD index) override;
    // Closes a reader get_reader opened; others are left alone.
    void release_reader(VXRDR_reader* reader) override;
    DWORD get_default_algorithm() override;
    DWORD get_algorithm_key_size(DWORD algorithm_id) override;
    void algorithm_crypt_bytes(DWORD algorithm_id, DWORD mode, DWORD iv, DWORD key_handle,
                               void* buffer, DWORD length) override;
    void crypt_with_key(DWORD algorithm_id, DWORD mode, DWORD iv, VXLX_auth_data* key,
                        void* buffer, DWORD length) override;
    void crypt_with_default_algorithm(DWORD mode, DWORD iv, VXLX_auth_data* key, void* buffer,
                                      DWORD length) override;
    void crypt_blocks_with_key(DWORD algorithm_id, DWORD mode, DWORD block_size,
                               DWORD block_count, DWORD first_block, VXLX_auth_data* key,
                               void* buffer) override;
    DWORD create_algorithm_key(DWORD algorithm_id, VXLX_auth_data* key) override;
    void release_algorithm_key(DWORD algorithm_id, DWORD key_handle) override;
    void generate_key(DWORD algorithm_id, VXLX_auth_data* key) override;
    // Never returns an unfilled buffer: a failing random source throws
    // 0xE0000001.
    void get_random(DWORD length, void* buffer) override;
    void add_entropy(DWORD length, const void* data) override;
    DWORD control(DWORD request, void* buffer, DWORD size, void* out, DWORD* out_size) override;
    BOOL verify_module(const WCHAR* path) override;
    DWORD add_external_entropy(void* buffer, DWORD length) override;

    // --- used by the library only ---
    // The slot of the id, made on first use and kept; an id above 255 or a
    // slot that cannot be made throws 0xE0060001.
    VXLX_algorithm_slot* get_algorithm_slot(DWORD algorithm_id);

    // The error-text lookup of this class (XML, then INI, then the system
    // text); never throws. The process's error-text hook calls it, so a host
    // that looks texts up differently overrides it once for both.
    virtual void lookup_error_text(DWORD code, WCHAR* out, DWORD out_size) noexcept;

    const std::u16string& module_dir() const { return module_dir_; }
    std::u16string settings_path() const;
    std::u16string log_path() const;

protected:
    // Makes the slot of one id: the library's default is the real slot over
    // the algorithm modules (VxAlgs); tests put doubles here.
    virtual std::unique_ptr<VXLX_algorithm_slot> make_algorithm_slot(VXLX_host* host,
                                                                     DWORD algorithm_id);

    // The signature self-test behind verify_module; run until it passes once.
    virtual bool run_signature_self_test();

    // The log this environment creates from now on (at its first line, and
    // again when it was deleted or rotated away) gets the SDDL `descriptor`
    // (static text) instead of the default access, and is rotated at
    // `limit` bytes to one earlier file (0: never). Called while no other
    // thread traces through this environment.
    void create_log_with(const WCHAR* descriptor, std::uint64_t limit = 0);
    // For a log that may hold paths and user names: the system and
    // administrators only.
    static constexpr WCHAR system_only_log[] = u"D:(A;;GA;;;SY)(A;;GA;;;BA)";
    // Appends the bytes to the log as one write.
    void append_to_log(const char* text, std::size_t length);

    // Takes the process's error-text hook from this environment now, once no
    // lookup is still running through it, for a host whose own parts must
    // not be reached while they are destroyed; the destructor then has
    // nothing left to remove.
    void withdraw_error_text_hook() noexcept;

    // The text a subclass may fill; get_saved_text copies it.
    WCHAR saved_text[VXLX_ENV_SAVED_TEXT_CHARS] = {};

private:
    VXLX_environment(HMODULE module, const std::u16string& folder, const WCHAR* settings_name,
                     const WCHAR* log_name);

    DWORD answer_folder_request(void* buffer, DWORD size);
    DWORD answer_verify_request(void* buffer, DWORD size);
    bool fill_folder(DWORD kind, std::u16string& path);

    HMODULE module_;
    HANDLE mutex_ = nullptr;
    std::array<std::unique_ptr<VXLX_algorithm_slot>, VXLX_ALGORITHM_COUNT> slots_;
    // One per id, held across a one-shot key sequence (set key, crypt,
    // release; generate) so that threads sharing an id never crypt with each
    // other's key. Taken after the environment mutex, never before it.
    std::array<std::mutex, VXLX_ALGORITHM_COUNT> slot_locks_;
    std::unique_ptr<VXLX_reader_manager> reader_manager_;  // environment mutex, then its own
    INT default_index_ = -1;
    bool trace_on_ = false;
    WCHAR settings_name_[VXLX_ENV_NAME_CHARS] = {};
    WCHAR log_name_[VXLX_ENV_NAME_CHARS] = {};
    std::unique_ptr<VXLX_trace_log_file> log_;
    std::atomic<bool> self_test_passed_{false};
    std::atomic<bool> verification_on_{false};
    std::u16string module_dir_;
    WCHAR default_password_[6] = {};  // five digits
};
