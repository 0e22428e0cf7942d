// The sink pointer is read under a shared lock for the whole write, so that
// replacing it waits for writers still inside the old sink. A sink may write
// files and so change the thread's last error; callers read it after their
// scopes have closed, so each write leaves it as it found it.

#include "util/trace_scope_sink.h"

#include <mutex>
#include <shared_mutex>

#include "win32/errors.h"

namespace {

std::shared_mutex& sink_lock() {
    static std::shared_mutex lock;
    return lock;
}

VXLX_trace_sink* current_sink = nullptr;

}  // namespace

VXLX_trace_sink* VXLX_set_trace_sink(VXLX_trace_sink* sink) {
    std::unique_lock hold(sink_lock());
    VXLX_trace_sink* previous = current_sink;
    current_sink = sink;
    return previous;
}

void VXLX_vtrace(std::uint32_t level, const char* format, va_list args) {
    std::shared_lock hold(sink_lock());
    if (current_sink != nullptr) {
        const DWORD last_error = GetLastError();
        current_sink->trace(level, format, args);
        SetLastError(last_error);
    }
}

void VXLX_trace(std::uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VXLX_vtrace(level, format, args);
    va_end(args);
}

bool VXLX_trace_wanted(std::uint32_t level) {
    std::shared_lock hold(sink_lock());
    return current_sink != nullptr && current_sink->wants(level);
}

void VXLX_trace_scope_entered() {
    std::shared_lock hold(sink_lock());
    if (current_sink != nullptr) current_sink->scope_entered();
}

void VXLX_trace_scope_leaving() {
    std::shared_lock hold(sink_lock());
    if (current_sink != nullptr) current_sink->scope_leaving();
}
