// The service's environment: what it does differently from the library's
// headless host (trace into its own log, error texts from its INI file, a
// quiet control slot) and its making.

#include "service_environment.h"

#include <cstdarg>
#include <string>

#include "win32/errors.h"
#include "win32/format.h"
#include "win32/handles.h"
#include "win32/ini.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

constexpr WCHAR settings_name[] = u"LXIHCRYPT.INI";
constexpr WCHAR log_name[] = u"LxIhCrypt.log";
constexpr WCHAR saved_text_value[] = u"Unauthorised access is not permitted";

// Pads to eight lowercase hex digits, so 5 becomes "00000005" and 0xE0050006 becomes "e0050006".
// The ninth element holds the terminator.
std::u16string code_section(DWORD code) {
    WCHAR text[9] = {};
    win32::format_to(std::span<WCHAR>(text), u"%08x", code);
    return text;
}

}  // namespace

// The trace sink is installed last, once the log and the trace switch are set, because library
// lines can arrive from then on. The switch is read only here, so a changed setting needs a new
// object.
VXLX_service_environment::VXLX_service_environment(HMODULE module)
    : VXLX_environment(module, settings_name, log_name) {
    create_log_with(system_only_log, VXLX_SERVICE_LOG_LIMIT);
    win32::copy_text(saved_text, VXLX_ENV_SAVED_TEXT_CHARS, saved_text_value);
    trace_on_ = get_setting_int(u"Debug", u"Trace", 0) != 0;
    previous_sink_ = VXLX_set_trace_sink(&sink_);
}

// The library must not keep a pointer to `sink_`, which is destroyed right after this.
VXLX_service_environment::~VXLX_service_environment() { VXLX_set_trace_sink(previous_sink_); }

// --- trace ---

void VXLX_service_environment::trace_narrow(const char* format, va_list args) {
    if (!trace_on_ || !format) return;
    // Holds 2047 characters and the terminator; _TRUNCATE cuts a longer line instead of failing.
    char text[VXLX_SERVICE_TRACE_CHARS] = {};
    _vsnprintf_s(text, VXLX_SERVICE_TRACE_CHARS, _TRUNCATE, format, args);
    append_to_log(text, win32::text_length(text, VXLX_SERVICE_TRACE_CHARS));
}

void VXLX_service_environment::trace(DWORD, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_narrow(format, args);
    va_end(args);
}

// Formats wide first and converts afterwards, so the limit counts UTF-16 units and not the bytes
// written to the log.
void VXLX_service_environment::trace_w(DWORD, const WCHAR* format, ...) {
    if (!trace_on_ || !format) return;
    WCHAR text[VXLX_SERVICE_TRACE_CHARS] = {};
    va_list args;
    va_start(args, format);
    _vsnwprintf_s(text, VXLX_SERVICE_TRACE_CHARS, _TRUNCATE, format, args);
    va_end(args);
    const std::string narrow =
        win32::utf16_to_ansi({text, win32::text_length(text, VXLX_SERVICE_TRACE_CHARS)});
    append_to_log(narrow.data(), narrow.size());
}

// Library trace lines take the same path as trace(), with the same switch and the same cut.
void VXLX_service_environment::LogSink::trace(std::uint32_t, const char* format, va_list args) {
    owner_.trace_narrow(format, args);
}

// --- error texts ---

void VXLX_service_environment::lookup_error_text(DWORD code, WCHAR* out,
                                                 DWORD out_size) noexcept {
    if (!out || out_size == 0) return;
    out[0] = u'\0';
    // A single element has room only for the terminator already written.
    if (out_size < 2) return;
    try {
        // The file is consulted on each call. A missing section, a missing key and an empty
        // Description all give an empty string and fall through to the system text.
        GetPrivateProfileStringW(code_section(code).c_str(), u"Description", u"", out, out_size,
                                 (module_dir() + u"\\VXERRORS.INI").c_str());
        if (out[0] != u'\0') return;
        const DWORD user_default_language = 0x0400;
        // No arguments are supplied, so inserts such as %1 must be left as they are. A result of 0
        // covers both an unknown code and a buffer that is too small.
        if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, user_default_language, out, out_size, nullptr) == 0)
            out[0] = u'\0';
    } catch (...) {
        out[0] = u'\0';  // no memory: an empty text rather than a failure
    }
}

// --- what the service answers differently ---

INT VXLX_service_environment::wait_for_logon_timeout(DWORD) { return 0; }

VXRDR_reader* VXLX_service_environment::get_reader(DWORD, DWORD) { return nullptr; }

// Has nothing to release, as get_reader() gives out only null.
void VXLX_service_environment::release_reader(VXRDR_reader*) {}

DWORD VXLX_service_environment::add_external_entropy(void*, DWORD) { return 0; }

DWORD VXLX_service_environment::control(DWORD request, void* buffer, DWORD size, void* out,
                                        DWORD* out_size) {
    if (request == VXLX_CONTROL_VERIFY_MODULE || request == VXLX_CONTROL_SET_VERIFICATION)
        return VXLX_environment::control(request, buffer, size, out, out_size);
    return 0;
}

std::unique_ptr<VXLX_service_environment> make_service_environment(HMODULE module) {
    // GetModuleHandleW(nullptr) stands for the process's executable.
    auto environment =
        std::make_unique<VXLX_service_environment>(module ? module : GetModuleHandleW(nullptr));
    DWORD on = 1;
    // Done before the object is handed out, so callers do not get it without the switch request
    // having been made.
    environment->control(VXLX_CONTROL_SET_VERIFICATION, &on, sizeof on, nullptr, nullptr);
    return environment;
}
