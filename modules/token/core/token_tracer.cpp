// The token's tracer over the host.

#include "core/token_tracer.h"

#include <cstdarg>
#include <cstdio>

#include "vxlx/host.h"

void VXLX_host_tracer::trace(DWORD level, const char* format, ...) {
    char text[buffer_size];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (written < 0) return;  // a broken format has nothing to show
    host_->trace(level, "%s", text);
}
