#pragma once
// VXLX_application_context: the domain service's one host of the client
// library (settings, trace, error texts, folders, algorithm slots) and the
// owner of the service's client manager. It is the user-interface
// environment with the changes a service needs: it never prompts or shows
// anything, writes every trace line of the process with a time, thread and
// indent prefix, answers the boot message setting itself and keeps module
// verification on.
//
// One per process (instance), made on first use by any thread and deleted
// by release_application_context. While it lives it is the process's trace
// sink and error-text hook; both are taken back before any part of it goes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "util/trace_scope_sink.h"
#include "vxlx/client_manager_ops.h"
#include "vxlx/ui_environment.h"

// Every prompt and display a module asks for: the service never waits for
// a user.
inline constexpr std::uint32_t VXLX_ERROR_NO_USER_INTERFACE = 0xE0000000;
// get_flags: a suite host with a user interface.
inline constexpr DWORD VXLX_CONTEXT_FLAGS = VXLX_HOST_SUITE | VXLX_HOST_UI;

class VXLX_application_context : public VXLX_ui_environment {
public:
    // The process's context, made on first use over the module instance
    // (module_resources.h) with module verification switched on. Any thread
    // may call it; concurrent first calls make one context. A failed
    // allocation throws VXLX_ERROR_OUT_OF_MEMORY; other construction errors
    // pass through and leave no context.
    static VXLX_application_context& instance();

    ~VXLX_application_context() override;

    // The service's client manager; lives as long as the context. Whoever
    // uses it holds client_manager_mutex() meanwhile (serialised_handler.h).
    vxlx::ClientManagerOps& client_manager() { return manager_; }
    std::recursive_mutex& client_manager_mutex() { return manager_mutex_; }

    // ---- the environment slots the context changes
    DWORD get_flags() override;
    // "%02d:%02d:%02d.%03d %08lX " (local time, thread id), two blanks per
    // indent level, then the message, at most 1023 characters in all, into
    // the log while [Debug] Trace is on.
    void trace(DWORD level, const char* format, ...) override;
    // Section "disk", key "boot.message" (any case): the boot message when
    // it is shorter than `out_size`; everything else from the settings file.
    DWORD get_setting_string(const WCHAR* section, const WCHAR* key, const WCHAR* default_value,
                             WCHAR* out, DWORD out_size) override;
    void display_error(DWORD code) override;
    // Both hand the user interface library the module instance first
    // (VXUI_set_gina_dispatch), so it reads the module's own error texts.
    void get_error_description(DWORD code, WCHAR* out, DWORD out_size) override;
    void get_error_description_a(DWORD code, char* out, DWORD out_bytes) override;
    // The eight prompts and displays throw VXLX_ERROR_NO_USER_INTERFACE.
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

    const std::u16string& boot_message() const { return boot_message_; }

private:
    // `manager` (borrowed) replaces the context's own client manager when
    // given.
    VXLX_application_context(HINSTANCE module, vxlx::ClientManagerOps* manager);

    class Sink : public VXLX_trace_sink {
    public:
        explicit Sink(VXLX_application_context& owner) : owner_(owner) {}
        void trace(std::uint32_t level, const char* format, va_list args) override;
        // With [Debug] Trace off no line is written, so none is made: a Set
        // then never reads its document a second time for the trace.
        bool wants(std::uint32_t) override { return owner_.trace_on_; }

    private:
        VXLX_application_context& owner_;
    };

    // Reads [Debug] Trace; when it is on and the log is to be owner-only,
    // creates the log so. Returns whether tracing is on.
    bool prepare_trace_log();
    void trace_line(DWORD level, const char* format, va_list args);
    void trace_banner();

    HINSTANCE module_;
    bool trace_on_ = false;
    int indent_ = 2;
    std::u16string boot_message_;
    Sink sink_{*this};
    std::unique_ptr<vxlx::ClientManagerOps> own_manager_;  // null when a test lent one
    vxlx::ClientManagerOps& manager_;
    std::recursive_mutex manager_mutex_;
};

// Deletes the process's context, if any: the instance pointer is cleared
// under the lock instance() takes, so a later instance() makes a new one,
// and the module instance is forgotten. The caller makes sure nothing still
// uses the context itself; trace lines and error texts of other threads are
// safe (they are dropped once it goes).
void release_application_context();

// Called by the domain service program first thing, before any context is
// made: its trace log, which no other process appends to, is then created
// owner-only (as the drive encryption service's is), whether it runs as the
// Windows service or as a local server. The in-process shell does not call
// it: its log, written by whichever process loads it, keeps the default access.
void set_owner_only_trace_log(bool owner_only);
