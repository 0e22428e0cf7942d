// The console client host: construction and the sink, the trace line, the
// boot message setting and the error texts.

#include "client_host.h"

#include "mfc/module_state.h"
#include "mfc/strings.h"
#include "vxui/vxui.h"
#include "win32/text.h"

CVxLxKrdClientHost::CVxLxKrdClientHost(HMODULE module)
    : VXLX_ui_environment(module, nullptr, nullptr), module_(module) {
    // Last: nothing after it can fail, so a failed construction never leaves
    // the sink pointing at a host that is gone.
    previous_sink_ = VXLX_set_trace_sink(&sink_);
}

// Lines and error texts of other threads stop reaching the host before any
// of its parts goes: both calls return once none is still inside. A sink
// installed after this one is left in place.
CVxLxKrdClientHost::~CVxLxKrdClientHost() {
    VXLX_trace_sink* current = VXLX_set_trace_sink(previous_sink_);
    if (current != &sink_) VXLX_set_trace_sink(current);
    withdraw_error_text_hook();
}

DWORD CVxLxKrdClientHost::get_flags() { return VXLX_CONSOLE_HOST_FLAGS; }

// ---- trace

void CVxLxKrdClientHost::trace_line(DWORD level, const char* format, va_list args) {
    if (!format) return;
    char line[VXLX_TRACE_LINE_CHARS] = {};
    if (VXLX_format_trace_line(line, indentation_.load(), format, args))
        VXLX_environment::trace(level, "%s", line);
}

void CVxLxKrdClientHost::trace(DWORD level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_line(level, format, args);
    va_end(args);
}

void CVxLxKrdClientHost::Sink::trace(std::uint32_t level, const char* format, va_list args) {
    owner_.trace_line(level, format, args);
}

void CVxLxKrdClientHost::Sink::scope_entered() { owner_.indentation_.fetch_add(1); }

void CVxLxKrdClientHost::Sink::scope_leaving() { owner_.indentation_.fetch_sub(1); }

// ---- settings and error texts

DWORD CVxLxKrdClientHost::get_setting_string(const WCHAR* section, const WCHAR* key,
                                             const WCHAR* default_value, WCHAR* out,
                                             DWORD out_size) {
    if (section && key && out && win32::equals_ignore_case(section, u"disk") &&
        win32::equals_ignore_case(key, u"boot.message")) {
        const std::u16string message =
            mfc::load_string(AfxGetResourceHandle(), VXLX_IDS_BOOT_MESSAGE);
        if (message.size() < out_size) {
            win32::copy_text(out, out_size, message);
            return static_cast<DWORD>(message.size());
        }
    }
    return VXLX_ui_environment::get_setting_string(section, key, default_value, out, out_size);
}

void CVxLxKrdClientHost::get_error_description(DWORD code, WCHAR* out, DWORD out_size) {
    VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, module_);
    VXLX_ui_environment::get_error_description(code, out, out_size);
}

void CVxLxKrdClientHost::get_error_description_a(DWORD code, char* out, DWORD out_bytes) {
    VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, module_);
    VXLX_ui_environment::get_error_description_a(code, out, out_bytes);
}
