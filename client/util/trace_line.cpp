// The hosts' trace line: prefix, indentation and the cut message.

#include "vxlx/trace_line.h"

#include <cstdint>

#include "win32/format.h"
#include "win32/threads.h"
#include "win32/time.h"

bool VXLX_format_trace_line(char (&line)[VXLX_TRACE_LINE_CHARS], int indent, const char* format,
                            va_list args) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const int prefix = _snprintf_s(line, sizeof line, _TRUNCATE, "%02d:%02d:%02d.%03d %08lX ",
                                   now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                                   GetCurrentThreadId());
    if (prefix < 0) return false;
    // In 64 bits: a level near INT_MAX must not wrap into a small one.
    const std::uint64_t blanks = indent > 0 ? 2 * static_cast<std::uint64_t>(indent) : 0;
    const std::uint64_t used = static_cast<std::uint64_t>(prefix) + blanks;
    if (used + 2 > sizeof line) return false;
    std::size_t length = static_cast<std::size_t>(prefix);
    for (std::uint64_t i = 0; i < blanks; ++i) line[length++] = ' ';
    line[length] = '\0';
    if (format) _vsnprintf_s(line + length, sizeof line - length, _TRUNCATE, format, args);
    return true;
}
