// HostDouble's slots. Everything a slot touches sits under one recursive
// mutex, since slots call each other (report_error -> display_error).

#include "support/host_double.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "util/crc.h"
#include "util/fold.h"
#include "vxlx/alg.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/module_signature.h"
#include "win32/format.h"
#include "win32/text.h"

namespace {

constexpr std::size_t trace_chars = 1024;
// Prompt slots receive no buffer size, so every non-null buffer a caller passes must have room for
// this many characters.
constexpr std::size_t prompt_chars = 256;

// Makes setting names case-insensitive: "Main" and "MAIN" become the same map key. Storing and
// finding must both go through here, or a stored name could be missed.
std::u16string upper(std::u16string_view text) {
    std::u16string result(text);
    std::transform(result.begin(), result.end(), result.begin(), win32::to_upper);
    return result;
}

// Building a string from a null pointer is undefined, so null becomes empty text here.
std::u16string text_or_empty(const WCHAR* text) {
    return text == nullptr ? std::u16string() : std::u16string(text);
}

// The dereference below the check relies on VXLX_throw not returning. The cipher key comes back by
// value, so the crypt slots wipe their own copy when done.
toy_cipher::Key key_of(VXLX_auth_data* key) {
    if (key == nullptr) {
        VXLX_throw(VXLX_ERROR_AUTH_DATA_LENGTH);
    }
    return toy_cipher::make_key(key->get_data(), key->get_length());
}

// Asks PBKDF2 for the key object's full capacity and marks that many bytes as used. A null key and
// a failed derivation raise the same error, and the length is set only after success.
void derive(const void* password, std::size_t length, const BYTE* salt, DWORD salt_length,
            DWORD iterations, VXLX_auth_data* key) {
    if (key == nullptr ||
        !pbkdf2_hmac_sha1(password, std::uint32_t(length), salt, salt_length, iterations,
                          key->get_data(), VXLX_auth_data::capacity)) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    key->set_length(VXLX_auth_data::capacity);
}

}  // namespace

HostDouble::HostDouble(std::u16string module_dir) : module_dir_(std::move(module_dir)) {}

HostDouble::~HostDouble() {
    // Wipes the keys whose handles were not released. No lock is taken, so no other thread may
    // still be using the object.
    for (auto& [handle, key] : algorithm_keys_) {
        OPENSSL_cleanse(key.data(), key.size());
    }
}

// --- set-up and observation ---

void HostDouble::set_flags(DWORD flags) {
    std::lock_guard lock(mutex_);
    flags_ = flags;
}

// Replaces any value already stored under the same names. The write_setting slots end here too, so
// what a module writes is what later reads find.
void HostDouble::set_setting(std::u16string_view section, std::u16string_view key,
                             std::u16string_view value) {
    std::lock_guard lock(mutex_);
    settings_[{upper(section), upper(key)}] = std::u16string(value);
}

void HostDouble::set_error_text(DWORD code, std::u16string text) {
    std::lock_guard lock(mutex_);
    error_texts_[code] = std::move(text);
}

void HostDouble::set_saved_text(std::u16string text) {
    std::lock_guard lock(mutex_);
    saved_text_ = std::move(text);
}

// Answers go out in queue order to whichever scripted prompt slot is called next; they are not
// matched to a prompt's name.
void HostDouble::queue_prompt(PromptAnswer answer) {
    std::lock_guard lock(mutex_);
    prompt_script_.push_back(std::move(answer));
}

// A later handler replaces the earlier one for that request. Storing an empty handler brings the
// built-in answers of control() back.
void HostDouble::set_control(DWORD request, ControlHandler handler) {
    std::lock_guard lock(mutex_);
    controls_[request] = std::move(handler);
}

void HostDouble::set_verify_result(BOOL result) {
    std::lock_guard lock(mutex_);
    verify_result_ = result;
}

// Both functions change under one lock, so a reader call on another thread cannot see one new and
// one old.
void HostDouble::set_readers(std::function<VXRDR_reader*(DWORD, DWORD)> get,
                             std::function<void(VXRDR_reader*)> release) {
    std::lock_guard lock(mutex_);
    get_reader_ = std::move(get);
    release_reader_ = std::move(release);
}

std::vector<std::string> HostDouble::traces() const {
    std::lock_guard lock(mutex_);
    return traces_;
}

std::vector<DWORD> HostDouble::displayed_errors() const {
    std::lock_guard lock(mutex_);
    return displayed_errors_;
}

std::vector<HostDouble::UserEvent> HostDouble::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> HostDouble::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

std::u16string HostDouble::setting(std::u16string_view section, std::u16string_view key) const {
    std::lock_guard lock(mutex_);
    // The pointer leads into the map, so the value is copied while the lock is still held.
    const std::u16string* value = find_setting(section, key);
    return value != nullptr ? *value : std::u16string();
}

// Returns to zero once every created handle has been released, which lets a test notice a handle
// left open.
std::size_t HostDouble::live_algorithm_keys() const {
    std::lock_guard lock(mutex_);
    return algorithm_keys_.size();
}

// Takes no lock itself: the caller must hold mutex_ until it has finished with the returned
// pointer. Null means absent, which differs from a stored empty value.
const std::u16string* HostDouble::find_setting(std::u16string_view section,
                                               std::u16string_view key) const {
    const auto found = settings_.find({upper(section), upper(key)});
    return found != settings_.end() ? &found->second : nullptr;
}

void HostDouble::add_trace(std::string line) {
    std::lock_guard lock(mutex_);
    traces_.push_back(std::move(line));
}

// --- module folder, trace, settings ---

DWORD HostDouble::get_flags() {
    std::lock_guard lock(mutex_);
    return flags_;
}

void HostDouble::get_module_dir(WCHAR* buffer) {
    std::lock_guard lock(mutex_);
    win32::copy_text(buffer, VXLX_PATH_CHARS, std::u16string_view(module_dir_));
}

void HostDouble::get_module_dir_a(char* buffer) {
    std::lock_guard lock(mutex_);
    win32::copy_text(buffer, VXLX_PATH_CHARS, std::string_view(win32::utf16_to_ansi(module_dir_)));
}

void HostDouble::trace_w(DWORD, const WCHAR* format, ...) {
    WCHAR line[trace_chars] = {};
    va_list arguments;
    va_start(arguments, format);
    // With _TRUNCATE an overlong line is cut to 1023 characters and its terminator instead of
    // failing.
    _vsnwprintf_s(line, trace_chars, _TRUNCATE, format, arguments);
    va_end(arguments);
    add_trace(win32::utf16_to_utf8(line));
}

void HostDouble::trace(DWORD, const char* format, ...) {
    char line[trace_chars] = {};
    va_list arguments;
    va_start(arguments, format);
    _vsnprintf_s(line, trace_chars, _TRUNCATE, format, arguments);
    va_end(arguments);
    // Goes through UTF-16 because ANSI bytes above 127 mean something else in UTF-8.
    add_trace(win32::utf16_to_utf8(win32::ansi_to_utf16(line)));
}

DWORD HostDouble::get_setting_string(const WCHAR* section, const WCHAR* key,
                                     const WCHAR* default_value, WCHAR* out, DWORD out_size) {
    std::lock_guard lock(mutex_);
    const std::u16string* value = find_setting(text_or_empty(section), text_or_empty(key));
    // A stored empty value wins over the default, which applies only when the setting is absent.
    const std::u16string text = value != nullptr ? *value : text_or_empty(default_value);
    if (out == nullptr || out_size == 0) {
        return 0;
    }
    win32::copy_text(out, out_size, std::u16string_view(text));
    // Measured in the buffer, so a value cut to fit reports its cut length, not its full one.
    return DWORD(win32::text_length(out, out_size));
}

INT HostDouble::get_setting_int(const WCHAR* section, const WCHAR* key, INT default_value) {
    std::lock_guard lock(mutex_);
    const std::u16string* value = find_setting(text_or_empty(section), text_or_empty(key));
    if (value == nullptr) {
        return default_value;
    }
    // The default is not used for a setting that exists but does not parse: "12abc" gives 12,
    // while "abc" or a number too large for long throws and gives 0.
    try {
        return INT(std::stol(win32::utf16_to_utf8(*value)));
    } catch (const std::exception&) {
        return 0;
    }
}

void HostDouble::write_setting_string(const WCHAR* section, const WCHAR* key, const WCHAR* value) {
    set_setting(text_or_empty(section), text_or_empty(key), text_or_empty(value));
}

void HostDouble::write_setting_int(const WCHAR* section, const WCHAR* key, INT value) {
    // Stored as decimal text, so 5 reads back as "5" through get_setting_string and as 5 through
    // get_setting_int.
    const std::string text = std::to_string(value);
    set_setting(text_or_empty(section), text_or_empty(key), win32::ansi_to_utf16(text));
}

// --- errors and events ---

void HostDouble::report_error(DWORD code, ...) { display_error(code); }

void HostDouble::display_error(DWORD code) {
    std::function<void(DWORD)> hook;
    {
        std::lock_guard lock(mutex_);
        displayed_errors_.push_back(code);
        hook = display_hook_;
    }
    // Called outside the lock above, so a hook that blocks like a modal box does not keep other
    // threads from using the host.
    if (hook) hook(code);
}

void HostDouble::set_display_hook(std::function<void(DWORD)> hook) {
    std::lock_guard lock(mutex_);
    display_hook_ = std::move(hook);
}

void HostDouble::get_error_description(DWORD code, WCHAR* out, DWORD out_size) {
    std::lock_guard lock(mutex_);
    const auto found = error_texts_.find(code);
    // An unknown code gives empty text. The conditional yields a temporary string, which lives
    // until the call ends, long enough for the view.
    win32::copy_text(out, out_size,
                     std::u16string_view(found != error_texts_.end() ? found->second : u""));
}

void HostDouble::get_error_description_a(DWORD code, char* out, DWORD out_bytes) {
    // The wide text is fetched into this zero-filled buffer first, so a description is limited to
    // its size before it is narrowed.
    std::u16string text(4096, u'\0');
    get_error_description(code, text.data(), DWORD(text.size()));
    to_narrow(text.c_str(), out, out_bytes);
}

void HostDouble::report_event(DWORD event_code, DWORD data) {
    // Plain events share the list of user events, recorded with user 0 and kind 0.
    report_user_event(event_code, 0, 0, data);
}

void HostDouble::report_user_event(DWORD event_code, DWORD user_id, DWORD kind, DWORD data) {
    std::lock_guard lock(mutex_);
    events_.push_back({event_code, user_id, kind, data});
}

// --- text ---

void HostDouble::to_narrow(const WCHAR* text, char* out, DWORD out_bytes) {
    if (out == nullptr || out_bytes == 0) {
        return;
    }
    win32::copy_text(out, out_bytes, std::string_view(win32::utf16_to_ansi(text_or_empty(text))));
}

void HostDouble::to_wide(const char* text, WCHAR* out, DWORD out_bytes) {
    if (out == nullptr || out_bytes < 2) {
        return;
    }
    const std::u16string wide = win32::ansi_to_utf16(text == nullptr ? "" : text);
    // The size arrives in bytes but the copy counts characters: 10 or 11 bytes both allow 5. Below
    // 2 bytes not even a terminator fits, hence the early return.
    win32::copy_text(out, out_bytes / 2, std::u16string_view(wide));
}

BOOL HostDouble::is_narrow_text(const WCHAR* text) {
    const std::u16string value = text_or_empty(text);
    // Null or empty text counts as narrow, since no unit fails the test. A unit such as 0x20AC is
    // above 255 and makes the answer false.
    return std::all_of(value.begin(), value.end(), [](char16_t unit) { return unit < 256; });
}

void HostDouble::fold_text_a(const char* text, BYTE* out, DWORD out_length) {
    fold_into_a(text, out, out_length);
}

void HostDouble::fold_text(const WCHAR* text, WORD* out, DWORD cell_count) {
    fold_into(text, out, cell_count);
}

DWORD HostDouble::crc_text(const WCHAR* text) { return crc32_text(text); }

const WCHAR* HostDouble::get_default_password() { return u"80619"; }

void HostDouble::get_token_text(DWORD, WCHAR* out) {
    if (out != nullptr) {
        out[0] = u'\0';
    }
}

void HostDouble::get_saved_text(WCHAR* out, DWORD out_size) {
    std::lock_guard lock(mutex_);
    win32::copy_text(out, out_size, std::u16string_view(saved_text_));
}

// --- keys ---

void HostDouble::derive_key(const WCHAR* password, const BYTE* salt, DWORD salt_length,
                            DWORD iterations, VXLX_auth_data* key) {
    const std::u16string text = text_or_empty(password);
    std::string bytes;
    // Feeds each UTF-16 unit low byte first, whatever the machine's byte order: 0x0041 becomes 41
    // 00. The same password given to derive_key_a is just 41, so the two slots derive from
    // different bytes.
    for (char16_t unit : text) {
        bytes.push_back(char(unit & 0xFF));
        bytes.push_back(char(unit >> 8));
    }
    derive(bytes.data(), bytes.size(), salt, salt_length, iterations, key);
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

void HostDouble::derive_key_a(const char* password, const BYTE* salt, DWORD salt_length,
                              DWORD iterations, VXLX_auth_data* key) {
    const std::size_t length = password == nullptr ? 0 : std::strlen(password);
    derive(password, length, salt, salt_length, iterations, key);
}

DWORD HostDouble::get_default_algorithm() { return default_algorithm_id; }

void HostDouble::crypt_with_key(DWORD, DWORD mode, DWORD iv, VXLX_auth_data* key, void* buffer,
                                DWORD length) {
    toy_cipher::Key k = key_of(key);
    // The algorithm id plays no part, and every mode other than VXALG_MODE_ENCRYPT is passed on as
    // decryption.
    toy_cipher::crypt(k, mode == VXALG_MODE_ENCRYPT, toy_cipher::seed_from_value(iv), buffer, length);
    OPENSSL_cleanse(k.data(), k.size());
}

void HostDouble::crypt_with_default_algorithm(DWORD mode, DWORD iv, VXLX_auth_data* key,
                                              void* buffer, DWORD length) {
    crypt_with_key(get_default_algorithm(), mode, iv, key, buffer, length);
}

void HostDouble::crypt_blocks_with_key(DWORD, DWORD mode, DWORD block_size, DWORD block_count,
                                       DWORD first_block, VXLX_auth_data* key, void* buffer) {
    toy_cipher::Key k = key_of(key);
    auto* block = static_cast<BYTE*>(buffer);
    // Each block is seeded by its own number, not by its place in the call, so blocks 8 to 11 come
    // out the same in one call as in two calls starting at 8 and 10. A null buffer skips the loop,
    // though the key is still checked.
    for (DWORD i = 0; block != nullptr && i < block_count; ++i, block += block_size) {
        toy_cipher::crypt(k, mode == VXALG_MODE_ENCRYPT, toy_cipher::seed_for_block(first_block + i),
                          block, block_size);
    }
    OPENSSL_cleanse(k.data(), k.size());
}

void HostDouble::generate_key(DWORD, VXLX_auth_data* key) {
    if (key == nullptr) {
        VXLX_throw(VXLX_ERROR_AUTH_DATA_LENGTH);
    }
    // Fills the whole capacity but declares only key_size bytes valid, so the random sequence
    // advances by the capacity.
    get_random(VXLX_auth_data::capacity, key->get_data());
    key->set_length(key_size);
}

// A fixed xorshift sequence: the same bytes in every run.
void HostDouble::get_random(DWORD length, void* buffer) {
    std::lock_guard lock(mutex_);
    auto* bytes = static_cast<BYTE*>(buffer);
    for (DWORD i = 0; bytes != nullptr && i < length; ++i) {
        // One generator step per output byte. The state must start non-zero, because zero would
        // stay zero; from any other value these steps do not reach it. Bytes depend on how many
        // were drawn before, so call order matters.
        random_state_ ^= random_state_ << 13;
        random_state_ ^= random_state_ >> 7;
        random_state_ ^= random_state_ << 17;
        bytes[i] = BYTE(random_state_ >> 24);
    }
}

DWORD HostDouble::get_algorithm_key_size(DWORD) { return key_size; }

DWORD HostDouble::create_algorithm_key(DWORD, VXLX_auth_data* key) {
    const toy_cipher::Key k = key_of(key);
    std::lock_guard lock(mutex_);
    algorithm_keys_[next_key_handle_] = k;
    // Handles start at 1 and count upward, so a released handle is not given to the next key.
    return next_key_handle_++;
}

void HostDouble::release_algorithm_key(DWORD, DWORD key_handle) {
    std::lock_guard lock(mutex_);
    const auto found = algorithm_keys_.find(key_handle);
    if (found == algorithm_keys_.end()) {
        VXLX_throw(VXALG_E_BAD_HANDLE);
    }
    // Wiped before the erase, which gives the memory back. Releasing the same handle twice fails
    // the lookup and throws.
    OPENSSL_cleanse(found->second.data(), found->second.size());
    algorithm_keys_.erase(found);
}

void HostDouble::algorithm_crypt_bytes(DWORD, DWORD mode, DWORD iv, DWORD key_handle,
                                       void* buffer, DWORD length) {
    // Held through the crypt so that a release on another thread cannot remove the key while it is
    // in use.
    std::lock_guard lock(mutex_);
    const auto found = algorithm_keys_.find(key_handle);
    if (found == algorithm_keys_.end()) {
        VXLX_throw(VXALG_E_BAD_HANDLE);
    }
    toy_cipher::crypt(found->second, mode == VXALG_MODE_ENCRYPT, toy_cipher::seed_from_value(iv),
                      buffer, length);
}

// Entropy is ignored, which keeps get_random's sequence reproducible.
void HostDouble::add_entropy(DWORD, const void*) {}

DWORD HostDouble::add_external_entropy(void*, DWORD) { return 0; }

// --- prompts ---

INT HostDouble::answer_prompt(const char* name, WCHAR* first, WCHAR* second) {
    std::lock_guard lock(mutex_);
    // Noted before the script is consulted, so a prompt that ends in cancel for lack of an answer
    // is still listed.
    prompts_.emplace_back(name);
    if (prompt_script_.empty()) {
        return VXLX_PROMPT_CANCEL;
    }
    const PromptAnswer answer = std::move(prompt_script_.front());
    prompt_script_.pop_front();
    if (answer.result == VXLX_PROMPT_OK || answer.result == VXLX_PROMPT_OK_CHANGE) {
        // A missing buffer is passed with size 0, relying on copy_text to write nothing then.
        win32::copy_text(first, first ? prompt_chars : 0, std::u16string_view(answer.first_text));
        win32::copy_text(second, second ? prompt_chars : 0, std::u16string_view(answer.second_text));
    }
    return answer.result;
}

INT HostDouble::password_prompt(const WCHAR*, WCHAR* password, DWORD) {
    return answer_prompt("password_prompt", password, nullptr);
}

INT HostDouble::username_password_prompt(const WCHAR*, WCHAR* user_name, WCHAR* password, DWORD) {
    return answer_prompt("username_password_prompt", user_name, password);
}

INT HostDouble::username_prompt(const WCHAR*, WCHAR* user_name, DWORD) {
    return answer_prompt("username_prompt", user_name, nullptr);
}

INT HostDouble::new_password_prompt(const WCHAR*, WCHAR* password, DWORD) {
    return answer_prompt("new_password_prompt", password, nullptr);
}

INT HostDouble::token_insert_prompt(const WCHAR*, const WCHAR*, DWORD, INT*) {
    return answer_prompt("token_insert_prompt", nullptr, nullptr);
}

// This slot and the next two record their call but take nothing from the script, so queued answers
// stay in place for the prompts that use them.
void HostDouble::display_password_expiry_warning(DWORD) {
    std::lock_guard lock(mutex_);
    prompts_.emplace_back("display_password_expiry_warning");
}

INT HostDouble::wait_for_logon_timeout(DWORD) {
    std::lock_guard lock(mutex_);
    prompts_.emplace_back("wait_for_logon_timeout");
    return 1;
}

INT HostDouble::display_message_ex(DWORD, DWORD) {
    std::lock_guard lock(mutex_);
    prompts_.emplace_back("display_message_ex");
    return 0;
}

// --- readers, control, verification ---

VXRDR_reader* HostDouble::get_reader(DWORD reader_class, DWORD index) {
    std::lock_guard lock(mutex_);
    // Runs with the lock held. The function may call the host again on this thread, but must not
    // wait for another thread that needs the host.
    return get_reader_ ? get_reader_(reader_class, index) : nullptr;
}

void HostDouble::release_reader(VXRDR_reader* reader) {
    std::lock_guard lock(mutex_);
    if (release_reader_ && reader != nullptr) {
        release_reader_(reader);
    }
}

// Without a configured handler: the module folder for request 1 kind 0, a
// passed verification for request 2, nothing else answered.
DWORD HostDouble::control(DWORD request, void* buffer, DWORD size, void* out, DWORD* out_size) {
    ControlHandler handler;
    {
        std::lock_guard lock(mutex_);
        const auto found = controls_.find(request);
        if (found != controls_.end()) {
            // Copied so it can run without this lock: a handler may block, or even replace itself
            // through set_control.
            handler = found->second;
        }
    }
    if (handler) {
        return handler(buffer, size, out, out_size);
    }
    // The size must match the structure exactly; otherwise the request falls through and is
    // answered with 0.
    if (request == VXLX_CONTROL_GET_FOLDER && buffer != nullptr &&
        size == sizeof(VXLX_folder_request)) {
        auto* folder = static_cast<VXLX_folder_request*>(buffer);
        if (folder->kind != VXLX_FOLDER_MODULE) {
            return 0;
        }
        get_module_dir(folder->path);
        return 1;
    }
    if (request == VXLX_CONTROL_VERIFY_MODULE && buffer != nullptr &&
        size == sizeof(VXLX_verify_request)) {
        // Fixed at passed: set_verify_result affects only verify_module, so a test that wants this
        // request to fail must install a handler.
        static_cast<VXLX_verify_request*>(buffer)->result = 1;
        return 1;
    }
    return 0;
}

BOOL HostDouble::verify_module(const WCHAR*) {
    std::lock_guard lock(mutex_);
    return verify_result_;
}

// The same object seen through another interface, so settings, traces and keys are shared and the
// caller gains no ownership.
VXTOK_host* HostDouble::get_token_host() { return this; }
