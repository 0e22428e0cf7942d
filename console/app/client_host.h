#pragma once
// CVxLxKrdClientHost: the console plug-in's environment for the client
// library. Error displays and prompts are the console's own dialogs (never
// the user interface library's; only its error texts are used), trace lines
// carry the time, thread and call indentation, and the pre-boot start message
// comes from the console's strings. Settings and log are VxLxKrd.INI and
// VxLxKrd.LOG beside the plug-in.
//
// From construction to destruction it is the process's trace sink, so every
// VXLX_trace_scope of the plug-in writes through it and indents; the sink it
// replaced comes back when it goes. Any thread may call it.

#include <atomic>
#include <cstdarg>

#include "util/trace_scope_sink.h"
#include "vxlx/trace_line.h"
#include "vxlx/ui_environment.h"

// get_flags: a suite host with a user interface.
inline constexpr DWORD VXLX_CONSOLE_HOST_FLAGS = VXLX_HOST_SUITE | VXLX_HOST_UI;
// The pre-boot start message ("||" marks a line break).
inline constexpr UINT VXLX_IDS_BOOT_MESSAGE = 57425;

class CVxLxKrdClientHost : public VXLX_ui_environment {
public:
    // `module` is the plug-in's module instance: its folder holds the
    // settings, the log and the error texts.
    explicit CVxLxKrdClientHost(HMODULE module);
    ~CVxLxKrdClientHost() override;

    // ---- the slots the console changes (the same for all three interfaces)
    DWORD get_flags() override;
    // The trace line (vxlx/trace_line.h) at the current indentation, into the
    // log while [Debug] Trace is on.
    void trace(DWORD level, const char* format, ...) override;
    // Section "disk", key "boot.message" (any case): string 57425 when it is
    // shorter than `out_size` (returns its length); everything else, and a
    // text that does not fit, from the settings file.
    DWORD get_setting_string(const WCHAR* section, const WCHAR* key, const WCHAR* default_value,
                             WCHAR* out, DWORD out_size) override;
    // Both hand the user interface library the plug-in's module first
    // (VXUI_set_gina_dispatch), so the texts are those beside the plug-in.
    void get_error_description(DWORD code, WCHAR* out, DWORD out_size) override;
    void get_error_description_a(DWORD code, char* out, DWORD out_bytes) override;
    // 0 and 0xE0000000 (the user cancelled) show nothing; any other code the
    // error dialog, without an owner.
    void display_error(DWORD code) override;

    // ---- prompts: the console's dialogs. A prompt's first text is the name
    // of the user asked for (null: none). Buffers hold 256 characters: their
    // texts are read no further, and an answer is written back cut to 255
    // characters and terminated. Prompts answer 1 OK, 3 OK with "Change
    // password", 2 for a cancel and for any other end; they never throw.
    INT password_prompt(const WCHAR* user, WCHAR* password, DWORD flags) override;
    INT username_password_prompt(const WCHAR* user, WCHAR* user_name, WCHAR* password,
                                 DWORD flags) override;
    INT username_prompt(const WCHAR* user, WCHAR* user_name, DWORD flags) override;
    // Title 4047 for an expired password (0x10000), 4048 for the default one
    // (0x20000), else 4049; only 1 writes the buffer back.
    INT new_password_prompt(const WCHAR* user, WCHAR* password, DWORD flags) override;
    INT token_insert_prompt(const WCHAR* token_name, const WCHAR* reader_name, DWORD ignored,
                            INT* polled) override;
    // An OK box with string 4052.
    void display_password_expiry_warning(DWORD days) override;
    // 1 when the countdown ran out, 0 when it was cancelled.
    INT wait_for_logon_timeout(DWORD minutes) override;
    // Message 1: an information box with string 4060; others nothing. 0.
    INT display_message_ex(DWORD message_code, DWORD flags) override;

    // ---- the console's own slots, after the shared ones: the same prompts
    // under a parent window.
    virtual INT password_prompt_in(HWND parent, const WCHAR* user, WCHAR* password, DWORD flags);
    // Without a user name buffer: password_prompt_in. Without a password
    // buffer the password field is hidden.
    virtual INT username_password_prompt_in(HWND parent, const WCHAR* user, WCHAR* user_name,
                                            WCHAR* password, DWORD flags);
    // `polled` is written by the caller's other thread; its first non-zero
    // value ends the dialog.
    virtual INT token_insert_prompt_in(HWND parent, const WCHAR* token_name,
                                       const WCHAR* reader_name, DWORD ignored, INT* polled);

    // The trace indentation: one level per open trace scope.
    int indentation() const { return indentation_.load(); }

    HMODULE module() const { return module_; }

private:
    class Sink : public VXLX_trace_sink {
    public:
        explicit Sink(CVxLxKrdClientHost& owner) : owner_(owner) {}
        void trace(std::uint32_t level, const char* format, va_list args) override;
        void scope_entered() override;
        void scope_leaving() override;

    private:
        CVxLxKrdClientHost& owner_;
    };

    void trace_line(DWORD level, const char* format, va_list args);

    HMODULE module_;
    std::atomic<int> indentation_{0};
    Sink sink_{*this};
    VXLX_trace_sink* previous_sink_ = nullptr;
};
