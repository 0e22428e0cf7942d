// DbgPrint by the kernel's format rules on top of the platform formatter,
// and the trace sinks that receive it.

#include "nt/debug.h"

#include <cstdarg>
#include <span>

#include "kernel_state.h"
#include "win32/format.h"

namespace nt {
namespace {

// Implements DbgPrint in two passes: convert walks the kernel format, takes each argument off the
// va_list in its declared type and rewrites counted strings, then the platform formatter fills a
// fixed buffer from the typed list. The rewritten format and the list must stay in step, since
// arguments are matched to conversions by order. The result goes to the kernel's trace.
// MemoryTraceSink gathers text under its mutex and splits it into lines on request.
enum class Size { none, h, l, ll, w, pointer };

bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves p past the size prefix and leaves it on the conversion letter. Longer prefixes are tried
// before their shorter beginnings: `%I64u` must give ll and stop at `u`, not match the bare `I`.
Size read_size(const char*& p) {
    if (p[0] == 'h') { ++p; return Size::h; }
    if (p[0] == 'w') { ++p; return Size::w; }
    if (p[0] == 'l' && p[1] == 'l') { p += 2; return Size::ll; }
    if (p[0] == 'l') { ++p; return Size::l; }
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') { p += 3; return Size::ll; }
    if (p[0] == 'I' && p[1] == '3' && p[2] == '2') { p += 3; return Size::l; }
    if (p[0] == 'I') { ++p; return Size::pointer; }
    return Size::none;
}

// The l size is left out because a Windows long has 32 bits, so `%ld` takes an int.
bool is_64(Size size) { return size == Size::ll || size == Size::pointer; }

// Takes the argument of one conversion off the list, in the type the
// conversion says it has; false for conversions that take none.
bool take_argument(char conversion, Size size, va_list& args,
                   std::vector<win32::FormatArg>& list) {
    switch (conversion) {
    case 'd': case 'i':
        // The type read must have the width the caller passed; a wrong one would also spoil the
        // arguments after it.
        if (is_64(size)) list.emplace_back(va_arg(args, long long));
        else list.emplace_back(va_arg(args, int));
        return true;
    case 'u': case 'x': case 'X': case 'o':
        if (is_64(size)) list.emplace_back(va_arg(args, unsigned long long));
        else list.emplace_back(va_arg(args, unsigned int));
        return true;
    case 'c': case 'C':
        // A char passed through an ellipsis arrives as int, just as a float arrives as double
        // below.
        list.emplace_back(va_arg(args, int));
        return true;
    case 'p':
        list.emplace_back(va_arg(args, void*));
        return true;
    case 'f': case 'e': case 'E': case 'g': case 'G':
        list.emplace_back(va_arg(args, double));
        return true;
    case 's':
        if (size == Size::l || size == Size::w) list.emplace_back(va_arg(args, const WCHAR*));
        else list.emplace_back(va_arg(args, const char*));
        return true;
    case 'S':
        // `%S` reverses the default of `%s`: wide unless an h says narrow.
        if (size == Size::h) list.emplace_back(va_arg(args, const char*));
        else list.emplace_back(va_arg(args, const WCHAR*));
        return true;
    default:
        return false;
    }
}

// Rewrites `%wZ` as a wide `%ls` over the counted string and collects the
// arguments of every other conversion for the typed formatter.
std::string convert(const char* format, va_list& args, std::vector<win32::FormatArg>& list) {
    std::string out;
    for (const char* p = format; *p;) {
        if (*p != '%') { out += *p++; continue; }
        const char* start = p++;
        if (*p == '%') { out += "%%"; ++p; continue; }
        while (is_flag(*p)) ++p;
        // A star takes its int from the list ahead of the value itself, which is the order the
        // formatter consumes them in.
        if (*p == '*') { list.emplace_back(va_arg(args, int)); ++p; }
        while (is_digit(*p)) ++p;
        if (*p == '.') {
            ++p;
            if (*p == '*') { list.emplace_back(va_arg(args, int)); ++p; }
            while (is_digit(*p)) ++p;
        }
        // Marks the end of flags, width and precision, so that `%-10wZ` can keep `%-10` and become
        // `%-10ls`.
        const char* size_start = p;
        const Size size = read_size(p);
        // The format ended inside a conversion. Its text is copied as it stands, and the loop
        // stops before p can step past the terminator.
        if (!*p) { out.append(start, p); break; }
        const char conversion = *p++;
        if (size == Size::w && conversion == 'Z') {
            const auto* text = va_arg(args, const UNICODE_STRING*);
            out.append(start, size_start);
            out += "ls";
            if (text && text->Buffer) {
                // Length counts bytes, so 12 gives six characters. The view carries that bound
                // because a counted string need not be terminated.
                list.emplace_back(std::u16string_view(text->Buffer, text->Length / sizeof(WCHAR)));
            } else {
                // A missing string still needs a list entry, or the following arguments would
                // shift by one.
                list.emplace_back(static_cast<const WCHAR*>(nullptr));
            }
            continue;
        }
        take_argument(conversion, size, args, list);
        out.append(start, p);
    }
    return out;
}

}  // namespace

void MemoryTraceSink::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    text_.append(text);
}

// A final piece without a newline still counts as a line, while a closing newline adds no empty
// one: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> MemoryTraceSink::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text_.size()) {
        std::size_t end = text_.find('\n', start);
        if (end == std::string::npos) end = text_.size();
        lines.push_back(text_.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace nt

ULONG DbgPrint(const char* Format, ...) {
    nt::Kernel::State* kernel = nt::this_kernel_or_null();
    // Without a kernel there is no trace to write to, so the call does nothing and still reports
    // success.
    if (!kernel || !Format) return STATUS_SUCCESS;
    std::vector<win32::FormatArg> list;
    va_list args;
    va_start(args, Format);
    const std::string format = nt::convert(Format, args, list);
    va_end(args);
    // Bounds one message to 1024 bytes; only the length the formatter reports is passed on.
    char out[1024];
    const win32::FormatResult result =
        win32::format_to_args(std::span<char>(out), format.c_str(), list);
    nt::trace(*kernel, std::string_view(out, result.length));
    return STATUS_SUCCESS;
}
