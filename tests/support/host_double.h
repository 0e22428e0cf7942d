#pragma once
// HostDouble: a test double of the host object, carrying the three host
// interfaces in the system's order (VXTOK_host, VXRDR_host, VXLX_host) for
// unit tests of library objects and modules. Settings come from a map,
// traces and events are captured, prompts answer from a script (cancel when
// none is queued, buffers untouched), crypts run the fake algorithm's toy
// cipher in process, random bytes are deterministic, and control requests
// answer as a test configures them. All operations are thread-safe.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fakes/toy_cipher.h"
#include "vxlx/host.h"

class HostDouble : public VXTOK_host, public VXRDR_host, public VXLX_host {
public:
    // What one prompt answers; the texts go into its buffers (user name then
    // password, or the one buffer), cut to 256 characters, on 1 and 3.
    struct PromptAnswer {
        INT result = VXLX_PROMPT_CANCEL;
        std::u16string first_text;
        std::u16string second_text;
    };
    struct UserEvent {
        DWORD code, user_id, kind, data;
    };
    // (buffer, size, out, out size) -> the request's result.
    using ControlHandler = std::function<DWORD(void*, DWORD, void*, DWORD*)>;

    static constexpr DWORD default_algorithm_id = 0x12;
    static constexpr DWORD key_size = toy_cipher::key_bytes;

    explicit HostDouble(std::u16string module_dir = u"C:\\Program Files\\Vaultrix");
    ~HostDouble() override;

    // --- set-up ---
    void set_flags(DWORD flags);
    void set_setting(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    void set_error_text(DWORD code, std::u16string text);
    void set_saved_text(std::u16string text);
    void queue_prompt(PromptAnswer answer);
    void set_control(DWORD request, ControlHandler handler);
    void set_verify_result(BOOL result);
    void set_readers(std::function<VXRDR_reader*(DWORD, DWORD)> get,
                     std::function<void(VXRDR_reader*)> release);
    // Runs on the caller's thread inside display_error (as a modal box would
    // hold it), after the code is recorded.
    void set_display_hook(std::function<void(DWORD)> hook);

    // --- what the host saw ---
    // Trace lines as formatted, both forms in UTF-8, in call order.
    std::vector<std::string> traces() const;
    std::vector<DWORD> displayed_errors() const;
    std::vector<UserEvent> events() const;
    // The prompt slots called, by name ("password_prompt", ...).
    std::vector<std::string> prompts() const;
    // A setting as a test or write_setting_* left it; empty when absent.
    std::u16string setting(std::u16string_view section, std::u16string_view key) const;
    std::size_t live_algorithm_keys() const;

    // --- VXTOK_host (the others' slots are the same operations) ---
    DWORD get_flags() override;
    void get_module_dir(WCHAR* buffer) override;
    void get_module_dir_a(char* buffer) override;
    void trace_w(DWORD level, const WCHAR* format, ...) override;
    void trace(DWORD level, const char* format, ...) override;
    DWORD get_setting_string(const WCHAR* section, const WCHAR* key, const WCHAR* default_value,
                             WCHAR* out, DWORD out_size) override;
    INT get_setting_int(const WCHAR* section, const WCHAR* key, INT default_value) override;
    void report_error(DWORD code, ...) override;
    void display_error(DWORD code) override;
    void get_error_description(DWORD code, WCHAR* out, DWORD out_size) override;
    void to_narrow(const WCHAR* text, char* out, DWORD out_bytes) override;
    void to_wide(const char* text, WCHAR* out, DWORD out_bytes) override;
    BOOL is_narrow_text(const WCHAR* text) override;
    void report_event(DWORD event_code, DWORD data) override;
    void derive_key(const WCHAR* password, const BYTE* salt, DWORD salt_length, DWORD iterations,
                    VXLX_auth_data* key) override;
    void derive_key_a(const char* password, const BYTE* salt, DWORD salt_length, DWORD iterations,
                      VXLX_auth_data* key) override;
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
    const WCHAR* get_default_password() override;
    void get_token_text(DWORD token_type, WCHAR* out) override;
    VXRDR_reader* get_reader(DWORD reader_class, DWORD index) override;
    void release_reader(VXRDR_reader* reader) override;
    DWORD get_default_algorithm() override;
    void crypt_with_key(DWORD algorithm_id, DWORD mode, DWORD iv, VXLX_auth_data* key,
                        void* buffer, DWORD length) override;
    void crypt_with_default_algorithm(DWORD mode, DWORD iv, VXLX_auth_data* key, void* buffer,
                                      DWORD length) override;
    void crypt_blocks_with_key(DWORD algorithm_id, DWORD mode, DWORD block_size,
                               DWORD block_count, DWORD first_block, VXLX_auth_data* key,
                               void* buffer) override;
    void generate_key(DWORD algorithm_id, VXLX_auth_data* key) override;
    void get_random(DWORD length, void* buffer) override;
    DWORD control(DWORD request, void* buffer, DWORD size, void* out, DWORD* out_size) override;
    BOOL verify_module(const WCHAR* path) override;
    DWORD add_external_entropy(void* buffer, DWORD length) override;

    // --- VXLX_host only ---
    void get_error_description_a(DWORD code, char* out, DWORD out_bytes) override;
    void write_setting_string(const WCHAR* section, const WCHAR* key, const WCHAR* value) override;
    void write_setting_int(const WCHAR* section, const WCHAR* key, INT value) override;
    VXTOK_host* get_token_host() override;
    void report_user_event(DWORD event_code, DWORD user_id, DWORD kind, DWORD data) override;
    DWORD get_algorithm_key_size(DWORD algorithm_id) override;
    void algorithm_crypt_bytes(DWORD algorithm_id, DWORD mode, DWORD iv, DWORD key_handle,
                               void* buffer, DWORD length) override;
    DWORD create_algorithm_key(DWORD algorithm_id, VXLX_auth_data* key) override;
    void release_algorithm_key(DWORD algorithm_id, DWORD key_handle) override;
    void add_entropy(DWORD length, const void* data) override;

private:
    INT answer_prompt(const char* name, WCHAR* first, WCHAR* second);
    void add_trace(std::string line);
    const std::u16string* find_setting(std::u16string_view section, std::u16string_view key) const;

    mutable std::recursive_mutex mutex_;
    DWORD flags_ = VXLX_HOST_UI;
    std::u16string module_dir_;
    std::u16string saved_text_;
    BOOL verify_result_ = TRUE;
    std::map<std::pair<std::u16string, std::u16string>, std::u16string> settings_;
    std::map<DWORD, std::u16string> error_texts_;
    std::deque<PromptAnswer> prompt_script_;
    std::map<DWORD, ControlHandler> controls_;
    std::function<void(DWORD)> display_hook_;
    std::function<VXRDR_reader*(DWORD, DWORD)> get_reader_;
    std::function<void(VXRDR_reader*)> release_reader_;
    std::vector<std::string> traces_;
    std::vector<DWORD> displayed_errors_;
    std::vector<UserEvent> events_;
    std::vector<std::string> prompts_;
    std::map<DWORD, toy_cipher::Key> algorithm_keys_;
    DWORD next_key_handle_ = 1;
    std::uint64_t random_state_ = 0x9E3779B97F4A7C15ull;
};
