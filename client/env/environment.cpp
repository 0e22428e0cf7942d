// The headless environment: construction, settings, trace, text services
// and the answers of a host without a user interface.

#include "vxlx/environment.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string_view>

#include <openssl/crypto.h>

#include "env/algorithm_slot.h"
#include "env/default_password.h"
#include "env/environment_error_hook.h"
#include "env/module_folder.h"
#include "env/reader_manager.h"
#include "util/crc.h"
#include "util/fold.h"
#include "util/trace_log_file.h"
#include "util/mutex_lock.h"
#include "vxlx/error.h"
#include "win32/files.h"
#include "win32/format.h"
#include "win32/handles.h"
#include "win32/ini.h"
#include "win32/sync.h"
#include "win32/text.h"

namespace {

// A given name is cut to fit; a missing one is the module's base name and
// the extension.
void form_name(WCHAR (&out)[VXLX_ENV_NAME_CHARS], const WCHAR* given, HMODULE module,
               const char16_t* extension) {
    // Only a null name selects the derived one; an empty string is copied as it is.
    if (given) {
        win32::copy_text(out, VXLX_ENV_NAME_CHARS, given);
        return;
    }
    win32::copy_text(out, VXLX_ENV_NAME_CHARS, module_base_name(module) + extension);
}

}  // namespace

VXLX_environment::VXLX_environment(HMODULE module, const WCHAR* settings_name,
                                   const WCHAR* log_name)
    : VXLX_environment(module, module_folder(module), settings_name, log_name) {}

VXLX_environment::VXLX_environment(const std::u16string& folder, const WCHAR* settings_name,
                                   const WCHAR* log_name)
    : VXLX_environment(nullptr, folder, settings_name, log_name) {}

VXLX_environment::VXLX_environment(HMODULE module, const std::u16string& folder,
                                   const WCHAR* settings_name, const WCHAR* log_name)
    : module_(module), module_dir_(folder) {
    // Both names must be formed before the lines below, because log_path() and settings_path()
    // build on them.
    form_name(settings_name_, settings_name, module, u".INI");
    form_name(log_name_, log_name, module, u".LOG");
    log_ = std::make_unique<VXLX_trace_log_file>(log_path());
    // Tracing is off unless the setting is a nonzero number. It is read here once, and the trace
    // functions test just the flag.
    trace_on_ = GetPrivateProfileIntW(u"Debug", u"Trace", 0, settings_path().c_str()) != 0;
    read_default_password(default_password_);
    // Made last: nothing after it can fail, so a failed construction
    // leaves no handle behind.
    mutex_ = CreateMutexW(nullptr, FALSE, nullptr);
    // A throw here skips the destructor body, and the members already built clean up after
    // themselves. The error hook is installed after this check, so it never keeps a pointer to an
    // environment that failed to construct.
    if (!mutex_) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    environment_error_hook::install(this);
}

VXLX_environment::~VXLX_environment() {
    // The hook goes first, so that it cannot reach an environment that is being taken apart. The
    // slots were given this object as their host and are therefore destroyed while its members
    // still exist; the mutex is closed after them, since calls into the host may still lock it.
    environment_error_hook::remove(this);
    reader_manager_.reset();  // its modules may still call the host while they close
    for (auto& slot : slots_) slot.reset();
    CloseHandle(mutex_);
    OPENSSL_cleanse(default_password_, sizeof default_password_);
}

// The destructor calls remove for the same object again, so remove has to accept an environment
// that is no longer installed.
void VXLX_environment::withdraw_error_text_hook() noexcept {
    environment_error_hook::remove(this);
}

std::u16string VXLX_environment::settings_path() const {
    return module_dir_ + u"\\" + settings_name_;
}

std::u16string VXLX_environment::log_path() const { return module_dir_ + u"\\" + log_name_; }

// The library's own environment answers as a Windows host with a user
// interface, as every host of the system does (the suite's add bit 16).
DWORD VXLX_environment::get_flags() { return VXLX_HOST_UI; }

// The caller's buffer must have room for VXLX_PATH_CHARS characters, as no size is passed in; the
// narrow form below needs that many bytes.
void VXLX_environment::get_module_dir(WCHAR* buffer) {
    if (buffer) win32::copy_text(buffer, VXLX_PATH_CHARS, module_dir_);
}

void VXLX_environment::get_module_dir_a(char* buffer) {
    to_narrow(module_dir_.c_str(), buffer, VXLX_PATH_CHARS);
}

// --- settings ---

DWORD VXLX_environment::get_setting_string(const WCHAR* section, const WCHAR* key,
                                           const WCHAR* default_value, WCHAR* out,
                                           DWORD out_size) {
    if (!out || out_size == 0) return 0;
    return GetPrivateProfileStringW(section, key, default_value, out, out_size,
                                    settings_path().c_str());
}

INT VXLX_environment::get_setting_int(const WCHAR* section, const WCHAR* key,
                                      INT default_value) {
    // The API returns an unsigned number; the cast brings a default of -1 back from 0xFFFFFFFF.
    return static_cast<INT>(
        GetPrivateProfileIntW(section, key, default_value, settings_path().c_str()));
}

void VXLX_environment::write_setting_string(const WCHAR* section, const WCHAR* key,
                                            const WCHAR* value) {
    WritePrivateProfileStringW(section, key, value, settings_path().c_str());
}

void VXLX_environment::write_setting_int(const WCHAR* section, const WCHAR* key, INT value) {
    // The longest value, -2147483648, takes 11 characters and a terminator, so 16 is enough.
    WCHAR text[16] = {};
    win32::format_to(std::span<WCHAR>(text), u"%d", value);
    write_setting_string(section, key, text);
}

// --- trace ---

void VXLX_environment::create_log_with(const WCHAR* descriptor, std::uint64_t limit) {
    // The new log is built on the same path before the assignment destroys the old one. If
    // building it throws, the old log stays in use.
    log_ = std::make_unique<VXLX_trace_log_file>(log_path(), descriptor, limit);
}

void VXLX_environment::append_to_log(const char* text, std::size_t length) {
    log_->append(text, length);
}

void VXLX_environment::trace_w(DWORD level, const WCHAR* format, ...) {
    if (!trace_on_ || !format) return;
    WCHAR text[VXLX_ENV_TRACE_CHARS] = {};
    va_list args;
    va_start(args, format);
    // _TRUNCATE cuts a long message to VXLX_ENV_TRACE_CHARS - 1 characters, where an overflow
    // would otherwise count as an invalid parameter.
    _vsnwprintf_s(text, VXLX_ENV_TRACE_CHARS, _TRUNCATE, format, args);
    va_end(args);
    const std::string narrow = win32::utf16_to_ansi(text);
    append_to_log(narrow.data(), narrow.size());
}

void VXLX_environment::trace(DWORD level, const char* format, ...) {
    if (!trace_on_ || !format) return;
    char text[VXLX_ENV_TRACE_CHARS] = {};
    va_list args;
    va_start(args, format);
    _vsnprintf_s(text, VXLX_ENV_TRACE_CHARS, _TRUNCATE, format, args);
    va_end(args);
    // The length is measured in the buffer because the formatting call returns -1 for a message it
    // had to cut.
    append_to_log(text, win32::text_length(text, VXLX_ENV_TRACE_CHARS));
}

// --- errors and events ---

void VXLX_environment::report_error(DWORD code, ...) { display_error(code); }

// Errors given to report_error arrive here as the bare code, its further arguments unread, and
// nothing is shown.
void VXLX_environment::display_error(DWORD) {}

void VXLX_environment::report_event(DWORD event_code, DWORD data) {
    report_user_event(event_code, 0, 0, data);
}

void VXLX_environment::report_user_event(DWORD, DWORD, DWORD, DWORD) {}

// --- text services ---

// Passwords pass through both conversions, so they write straight into the
// caller's buffer and leave no heap copy behind. Same mapping as
// utf16_to_ansi / ansi_to_utf16, cut to fit and always terminated.
void VXLX_environment::to_narrow(const WCHAR* text, char* out, DWORD out_bytes) {
    if (!out || out_bytes == 0) return;
    const std::u16string_view source = text ? std::u16string_view(text) : std::u16string_view();
    // One byte is kept for the terminator: with out_bytes 4, "abcdef" becomes "abc".
    const std::size_t n = std::min<std::size_t>(source.size(), out_bytes - 1);
    // Characters up to 0xFF keep their value as one byte, so 0xE9 stays E9, while 0x20AC becomes a
    // question mark.
    for (std::size_t i = 0; i < n; ++i) out[i] = source[i] > 0xFF ? '?' : static_cast<char>(source[i]);
    out[n] = '\0';
}

void VXLX_environment::to_wide(const char* text, WCHAR* out, DWORD out_bytes) {
    // The size is in bytes, not characters. Below 2 there is no room even for the terminator, and
    // the subtraction two lines down would wrap to a huge count.
    if (!out || out_bytes < 2) return;
    const std::string_view source = text ? std::string_view(text) : std::string_view();
    // 8 bytes hold three characters and the terminator; an odd size such as 9 gives the same
    // three.
    const std::size_t n = std::min<std::size_t>(source.size(), out_bytes / 2 - 1);
    // Without the cast through unsigned char, a byte such as 0xE9 would widen to 0xFFE9 where char
    // is signed.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(source[i]);
    out[n] = u'\0';
}

// True for exactly the texts that to_narrow converts without a question mark; null and empty text
// count as narrow.
BOOL VXLX_environment::is_narrow_text(const WCHAR* text) {
    for (const WCHAR* c = text; c && *c; ++c) {
        if (*c >= 256) return FALSE;
    }
    return TRUE;
}

void VXLX_environment::fold_text_a(const char* text, BYTE* out, DWORD out_length) {
    if (out) fold_into_a(text, out, out_length);
}

void VXLX_environment::fold_text(const WCHAR* text, WORD* out, DWORD cell_count) {
    if (out) fold_into(text, out, cell_count);
}

DWORD VXLX_environment::crc_text(const WCHAR* text) { return crc32_text(text); }

// --- what a host without a user interface answers ---

INT VXLX_environment::password_prompt(const WCHAR*, WCHAR*, DWORD) { return VXLX_PROMPT_CANCEL; }

// The output buffers are left untouched, so callers must look at the answer before they read them.
INT VXLX_environment::username_password_prompt(const WCHAR*, WCHAR*, WCHAR*, DWORD) {
    return VXLX_PROMPT_CANCEL;
}

INT VXLX_environment::username_prompt(const WCHAR*, WCHAR*, DWORD) { return VXLX_PROMPT_CANCEL; }

INT VXLX_environment::new_password_prompt(const WCHAR*, WCHAR*, DWORD) {
    return VXLX_PROMPT_CANCEL;
}

INT VXLX_environment::token_insert_prompt(const WCHAR*, const WCHAR*, DWORD, INT*) {
    return VXLX_PROMPT_CANCEL;
}

void VXLX_environment::display_password_expiry_warning(DWORD) {}

INT VXLX_environment::wait_for_logon_timeout(DWORD) { return 1; }

INT VXLX_environment::display_message_ex(DWORD, DWORD) { return 0; }

void VXLX_environment::get_saved_text(WCHAR* out, DWORD out_size) {
    if (out) win32::copy_text(out, out_size, saved_text);
}

// The pointer leads into this object: it is valid only while the environment lives, and the
// destructor wipes the text.
const WCHAR* VXLX_environment::get_default_password() { return default_password_; }

// Just the terminator is written, so the caller reads an empty text.
void VXLX_environment::get_token_text(DWORD, WCHAR* out) {
    if (out) out[0] = u'\0';
}

VXTOK_host* VXLX_environment::get_token_host() { return this; }

VXRDR_reader* VXLX_environment::get_reader(DWORD reader_class, DWORD index) {
    // Held for the whole call, so two threads cannot both create the manager. A Win32 mutex can be
    // taken again by the thread that owns it, so a nested call on this thread does not block.
    VXLX_mutex_lock lock(mutex_);
    if (!reader_manager_) {
        try {
            reader_manager_ = std::make_unique<VXLX_reader_manager>(this);
        } catch (const std::bad_alloc&) {
            VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
        }
        try {
            reader_manager_->load_reader_modules();
        } catch (...) {
            // A manager whose loading failed is dropped, so the next call builds a new one and
            // tries again; if it were kept, the check above would take it for loaded.
            reader_manager_.reset();
            throw;
        }
    }
    VXRDR_reader_entry entries[VXLX_READER_MODULE_MAX] = {};
    const DWORD count =
        reader_manager_->enumerate_readers(reader_class, entries, VXLX_READER_MODULE_MAX);
    // The list is made anew on each call, so an index refers to the readers of this class found
    // now. With two found, 0 and 1 open a reader and 2 returns null.
    if (index >= count) return nullptr;
    return reader_manager_->open_reader(&entries[index]);
}

void VXLX_environment::release_reader(VXRDR_reader* reader) {
    VXLX_mutex_lock lock(mutex_);
    // Without a manager there is nothing to close, and none is created for it.
    if (reader_manager_) reader_manager_->close_reader(reader);
}
