#pragma once
// The line the suite hosts (the domain service's context, the console's
// client host) write for every trace call: local time with milliseconds and
// thread id, two blanks per indentation level, then the message.

#include <cstdarg>
#include <cstddef>

// Bytes of a line, terminator included; longer lines are cut.
inline constexpr std::size_t VXLX_TRACE_LINE_CHARS = 1024;

// "%02d:%02d:%02d.%03d %08lX " (GetLocalTime, GetCurrentThreadId), 2 x
// `indent` blanks (a negative level counts as 0), then the formatted
// message, at most VXLX_TRACE_LINE_CHARS - 1 bytes in all, into `line`.
// False, and `line` not to be written, when the prefix and the blanks leave
// fewer than two bytes for the message (a level so deep that nothing of the
// message would show).
bool VXLX_format_trace_line(char (&line)[VXLX_TRACE_LINE_CHARS], int indent, const char* format,
                            va_list args);
