// The application context: its making and release, the trace line, and the
// environment slots it answers differently from the user-interface
// environment.

#include "application_context.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <new>

#include "context_test_hooks.h"
#include "manager/client_manager.h"
#include "module_resources.h"
#include "vxlx/error.h"
#include "vxlx/trace_line.h"
#include "vxui/vxui.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/security.h"
#include "win32/text.h"

namespace {

// The one context. Made and cleared under the lock, so threads of the
// in-process shell that ask at once get the same one.
std::mutex instance_lock;
VXLX_application_context* the_context = nullptr;

std::atomic<vxlx::ClientManagerOps*> lent_manager{nullptr};
std::atomic<bool> owner_only_log{false};

constexpr DWORD boot_message_chars = 512;

std::unique_ptr<vxlx::ClientManagerOps> make_client_manager(VXLX_environment& host) {
    return std::make_unique<VXLX_client_manager>(host, host);
}

[[noreturn]] void refuse_user_interface() { VXLX_throw(VXLX_ERROR_NO_USER_INTERFACE); }

}  // namespace

// ---- making and release

VXLX_application_context::VXLX_application_context(HINSTANCE module,
                                                   vxlx::ClientManagerOps* manager)
    : VXLX_ui_environment(module, nullptr, nullptr),
      module_(module),
      trace_on_(prepare_trace_log()),
      own_manager_(manager ? nullptr : make_client_manager(*this)),
      manager_(manager ? *manager : *own_manager_) {
    WCHAR message[boot_message_chars] = {};
    VXLX_load_string(module, VXLX_IDS_BOOT_MESSAGE, message, boot_message_chars);
    boot_message_ = message;
    trace_banner();
    // Last: nothing after it can fail, so a failed construction never
    // leaves the sink pointing at a context that is gone.
    VXLX_set_trace_sink(&sink_);
}

// Before the client manager is made: making it may already trace (a
// failed access check does), and the first line creates the log.
bool VXLX_application_context::prepare_trace_log() {
    const bool on = VXLX_environment::get_setting_int(u"Debug", u"Trace", 0) != 0;
    if (owner_only_log) create_log_with(system_only_log);
    return on;
}

// Lines and error texts of other threads stop reaching the context before
// any of its parts goes: both calls return once none is still inside.
VXLX_application_context::~VXLX_application_context() {
    VXLX_trace_sink* current = VXLX_set_trace_sink(nullptr);
    if (current != &sink_) VXLX_set_trace_sink(current);
    withdraw_error_text_hook();
}

VXLX_application_context& VXLX_application_context::instance() {
    std::lock_guard hold(instance_lock);
    if (the_context) return *the_context;
    std::unique_ptr<VXLX_application_context> made;
    try {
        made.reset(new VXLX_application_context(module_instance(), lent_manager.load()));
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    DWORD on = 1;
    made->control(VXLX_CONTROL_SET_VERIFICATION, &on, sizeof on, nullptr, nullptr);
    the_context = made.release();
    return *the_context;
}

void release_application_context() {
    VXLX_application_context* context = nullptr;
    {
        std::lock_guard hold(instance_lock);
        context = the_context;
        the_context = nullptr;
        set_module_instance(nullptr);
    }
    delete context;
}

// ---- trace

void VXLX_application_context::trace_banner() {
    trace(0, "\n\n\n\n============================\n");
    trace(0, "\n\n\n\nKRD Version: %d.%d.%d.%d\n", VXLX_DOMAIN_FILE_VERSION[0],
          VXLX_DOMAIN_FILE_VERSION[1], VXLX_DOMAIN_FILE_VERSION[2], VXLX_DOMAIN_FILE_VERSION[3]);
    trace(0, "============================\n\n\n\n");
}

void VXLX_application_context::trace_line(DWORD level, const char* format, va_list args) {
    if (!trace_on_ || !format) return;
    char line[VXLX_TRACE_LINE_CHARS] = {};
    if (VXLX_format_trace_line(line, indent_, format, args))
        VXLX_environment::trace(level, "%s", line);
}

void VXLX_application_context::trace(DWORD level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_line(level, format, args);
    va_end(args);
}

void VXLX_application_context::Sink::trace(std::uint32_t level, const char* format,
                                           va_list args) {
    owner_.trace_line(level, format, args);
}

// ---- settings, flags and error texts

DWORD VXLX_application_context::get_flags() { return VXLX_CONTEXT_FLAGS; }

DWORD VXLX_application_context::get_setting_string(const WCHAR* section, const WCHAR* key,
                                                   const WCHAR* default_value, WCHAR* out,
                                                   DWORD out_size) {
    if (section && key && out && win32::equals_ignore_case(section, u"disk") &&
        win32::equals_ignore_case(key, u"boot.message") && boot_message_.size() < out_size) {
        win32::copy_text(out, out_size, boot_message_);
        return static_cast<DWORD>(boot_message_.size());
    }
    return VXLX_ui_environment::get_setting_string(section, key, default_value, out, out_size);
}

void VXLX_application_context::display_error(DWORD) {}

void VXLX_application_context::get_error_description(DWORD code, WCHAR* out, DWORD out_size) {
    VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, module_);
    VXLX_ui_environment::get_error_description(code, out, out_size);
}

void VXLX_application_context::get_error_description_a(DWORD code, char* out,
                                                       DWORD out_bytes) {
    VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, module_);
    VXLX_ui_environment::get_error_description_a(code, out, out_bytes);
}

// ---- prompts and displays: refused

INT VXLX_application_context::password_prompt(const WCHAR*, WCHAR*, DWORD) {
    refuse_user_interface();
}

INT VXLX_application_context::username_password_prompt(const WCHAR*, WCHAR*, WCHAR*, DWORD) {
    refuse_user_interface();
}

INT VXLX_application_context::username_prompt(const WCHAR*, WCHAR*, DWORD) {
    refuse_user_interface();
}

INT VXLX_application_context::new_password_prompt(const WCHAR*, WCHAR*, DWORD) {
    refuse_user_interface();
}

INT VXLX_application_context::token_insert_prompt(const WCHAR*, const WCHAR*, DWORD, INT*) {
    refuse_user_interface();
}

void VXLX_application_context::display_password_expiry_warning(DWORD) {
    refuse_user_interface();
}

INT VXLX_application_context::wait_for_logon_timeout(DWORD) { refuse_user_interface(); }

INT VXLX_application_context::display_message_ex(DWORD, DWORD) { refuse_user_interface(); }

// ---- test seams

domain_test_hooks::ScopedClientManager::ScopedClientManager(vxlx::ClientManagerOps& manager)
    : previous_(lent_manager.exchange(&manager)) {}

domain_test_hooks::ScopedClientManager::~ScopedClientManager() { lent_manager.store(previous_); }

void set_owner_only_trace_log(bool owner_only) { owner_only_log = owner_only; }
