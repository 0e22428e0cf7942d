// The sink pointer is read under a shared lock for the whole write, so that
// replacing it waits for writers still inside the old sink.

#include "util/trace_scope_sink.h"

#include <mutex>
#include <shared_mutex>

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
        current_sink->trace(level, format, args);
    }
}

void VXLX_trace(std::uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VXLX_vtrace(level, format, args);
    va_end(args);
}
