#pragma once
// The process-wide trace sink: where every trace scope line (and the boundary
// "Error [...]" line) goes. Each host (service, domain context, console) puts
// its own trace slot here; with no sink the lines are dropped.

#include <cstdarg>
#include <cstdint>

// The shape of the hosts' `trace` slot: level, narrow printf format (platform
// rules: %s narrow, %S wide), arguments. Called from any thread, concurrently.
class VXLX_trace_sink {
public:
    virtual void trace(std::uint32_t level, const char* format, va_list args) = 0;

    // A trace scope opened (after its "+" line) or is closing (before its
    // "-" line); a sink that indents nested calls counts them. Called from
    // any thread, concurrently.
    virtual void scope_entered() {}
    virtual void scope_leaving() {}

    // Whether a line of `level` would be written anywhere; a sink that drops
    // lines says so, and scopes then skip formatting their messages. Called
    // from any thread, concurrently.
    virtual bool wants(std::uint32_t level) { return true; }

protected:
    ~VXLX_trace_sink() = default;
};

// Installs `sink` (borrowed; null drops lines) and returns the previous one.
// Returns only once no line is still being written to the previous sink, so
// the caller may destroy it then. Must not be called from inside a sink.
VXLX_trace_sink* VXLX_set_trace_sink(VXLX_trace_sink* sink);

// Hands one line to the current sink, if any.
void VXLX_trace(std::uint32_t level, const char* format, ...);
void VXLX_vtrace(std::uint32_t level, const char* format, va_list args);
// Whether there is a sink and it wants lines of `level`.
bool VXLX_trace_wanted(std::uint32_t level);
// Tells the current sink, if any, that a scope opened or is closing.
void VXLX_trace_scope_entered();
void VXLX_trace_scope_leaving();
