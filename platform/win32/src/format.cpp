// Entry points of the formatter: the C runtime's secure printf family over a
// va_list, and the typed entry whose arguments carry their kind so that a
// mismatch prints a marker. Both feed the same engine.

#include "win32/format.h"

#include <limits>

#include "format_engine.h"
#include "win32/text.h"

namespace {

using win32::FormatArg;
using win32::FormatResult;
using win32::format_engine::ArgSource;
using win32::format_engine::Spec;
using win32::format_engine::TextArg;

// C varargs carry no types: the format is trusted to match, as in C.
class VaArgs final : public ArgSource {
public:
    // Works on its own copy, so the caller's list is not advanced by the fetches and the caller
    // still ends it. va_copy is needed because va_list may be an array type, which cannot be
    // assigned.
    explicit VaArgs(va_list args) { va_copy(args_, args); }
    ~VaArgs() override { va_end(args_); }
    VaArgs(const VaArgs&) = delete;
    VaArgs& operator=(const VaArgs&) = delete;

    // Each fetch moves the list on by one argument, so the engine must ask in format order: width
    // star, precision star, then the value.
    std::optional<int> star() override { return va_arg(args_, int); }

    std::optional<std::uint64_t> integer(const Spec& spec) override {
        // The type named here must have the size the caller passed, or this and later fetches read
        // the wrong data. Signed values come through as raw bits, and the engine restores the
        // sign.
        if (spec.bits == 64) return va_arg(args_, unsigned long long);
        return va_arg(args_, unsigned int);  // 16-bit values arrive promoted
    }

    std::optional<std::uint32_t> character(const Spec&) override {
        return static_cast<std::uint32_t>(va_arg(args_, int));
    }

    std::optional<double> floating() override { return va_arg(args_, double); }

    std::optional<const void*> pointer() override { return va_arg(args_, const void*); }

    std::optional<TextArg> text(const Spec& spec, std::size_t max) override {
        TextArg text;
        if (spec.wide) {
            text.wide = va_arg(args_, const WCHAR*);
            // The precision goes down as the bound of the measurement, which lets "%.3s" take text
            // that has no terminator within those 3 units.
            text.length = win32::text_length(text.wide, max);
        } else {
            text.narrow = va_arg(args_, const char*);
            text.length = win32::text_length(text.narrow, max);
        }
        return text;
    }

private:
    va_list args_;
};

// Typed arguments: each fetch checks the kind the directive asks for.
class TypedArgs final : public ArgSource {
public:
    explicit TypedArgs(std::span<const FormatArg> args) : args_(args) {}

    // Signed and unsigned arguments are both accepted if the value fits an int. An unsigned
    // 3000000000 does not, so it yields nullopt and the engine prints a marker in place of a
    // wrapped width.
    std::optional<int> star() override {
        const FormatArg* arg = take();
        if (!is_integer(arg)) return std::nullopt;
        if (arg->kind() == FormatArg::Kind::signed_integer) {
            const std::int64_t value = arg->as_signed();
            if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
                return std::nullopt;
            }
            return static_cast<int>(value);
        }
        if (arg->as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            return std::nullopt;
        }
        return static_cast<int>(arg->as_unsigned());
    }

    std::optional<std::uint64_t> integer(const Spec& spec) override {
        const FormatArg* arg = take();
        // Only the size is checked, not the signedness. An 8-byte argument under "%d" is refused
        // because its upper half would be lost, while a 4-byte one under "%lld" is accepted.
        const std::size_t room = spec.bits == 64 ? 8 : 4;
        if (!is_integer(arg) || arg->integer_size() > room) return std::nullopt;
        return arg->as_unsigned();
    }

    std::optional<std::uint32_t> character(const Spec&) override {
        const FormatArg* arg = take();
        if (!is_integer(arg) || arg->integer_size() > 4) return std::nullopt;
        return static_cast<std::uint32_t>(arg->as_unsigned());
    }

    std::optional<double> floating() override {
        const FormatArg* arg = take();
        if (arg == nullptr || arg->kind() != FormatArg::Kind::floating) return std::nullopt;
        return arg->as_double();
    }

    std::optional<const void*> pointer() override {
        const FormatArg* arg = take();
        if (arg == nullptr || arg->kind() != FormatArg::Kind::pointer) return std::nullopt;
        return arg->as_pointer();
    }

    std::optional<TextArg> text(const Spec& spec, std::size_t max) override {
        const FormatArg* arg = take();
        // The kind must match the width the directive resolved to; narrow text under a wide
        // directive gives a marker, not a conversion.
        const auto wanted = spec.wide ? FormatArg::Kind::wide_text : FormatArg::Kind::narrow_text;
        if (arg == nullptr || arg->kind() != wanted) return std::nullopt;
        TextArg text;
        if (spec.wide) {
            text.wide = arg->wide_data();
        } else {
            text.narrow = arg->narrow_data();
        }
        // The argument brings its own length, so no terminator is searched for; the precision can
        // only shorten it.
        text.length = std::min(arg->text_length(), max);
        return text;
    }

private:
    // Moves on before the kind is checked, so a mismatched argument is used up and later
    // directives keep their own. Past the end it returns null, which each fetch turns into
    // nullopt.
    const FormatArg* take() { return next_ < args_.size() ? &args_[next_++] : nullptr; }

    static bool is_integer(const FormatArg* arg) {
        return arg != nullptr && (arg->kind() == FormatArg::Kind::signed_integer ||
                                  arg->kind() == FormatArg::Kind::unsigned_integer);
    }

    std::span<const FormatArg> args_;
    std::size_t next_ = 0;
};

// Returns the length written, or -1 for a cut result or bad arguments. With size 8 and count 3,
// "abcdef" leaves "abc" and returns -1; with count 8 or more, text that does not fit leaves an
// empty buffer; with _TRUNCATE it leaves the first 7 characters.
template <class Char>
int secure_vprintf(Char* buffer, std::size_t size, std::size_t count, const Char* format,
                   va_list args) {
    // There is no room even for a terminator here, so nothing is written.
    if (buffer == nullptr || size == 0) return -1;
    if (format == nullptr) {
        buffer[0] = Char{};
        return -1;
    }
    // One place is held back for the terminator, which the engine writes at the end of the text,
    // at most at index limit.
    const std::size_t limit = count == _TRUNCATE ? size - 1 : std::min(count, size - 1);
    VaArgs source(args);
    const FormatResult result = win32::format_engine::run<Char>(
        buffer, limit, std::basic_string_view<Char>(format), source);
    if (!result.truncated) return static_cast<int>(result.length);
    // Asked for more than the buffer holds: the runtime empties it.
    if (count != _TRUNCATE && count >= size) buffer[0] = Char{};
    return -1;
}

template <class Char>
FormatResult typed_format(std::span<Char> out, const Char* format,
                          std::span<const FormatArg> args) noexcept {
    // An empty span cannot take a terminator and counts as truncated, whereas a null format yields
    // an empty string that counts as complete.
    if (out.empty()) return {0, true};
    if (format == nullptr) {
        out[0] = Char{};
        return {0, false};
    }
    TypedArgs source(args);
    return win32::format_engine::run<Char>(out.data(), out.size() - 1,
                                           std::basic_string_view<Char>(format), source);
}

}  // namespace

int _vsnwprintf_s(WCHAR* buffer, std::size_t size, std::size_t count, const WCHAR* format,
                  va_list args) {
    return secure_vprintf(buffer, size, count, format, args);
}

int _snwprintf_s(WCHAR* buffer, std::size_t size, std::size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    // The engine reads from the copy made in VaArgs, so this list is only started and ended here.
    const int result = secure_vprintf(buffer, size, count, format, args);
    va_end(args);
    return result;
}

int _vsnprintf_s(char* buffer, std::size_t size, std::size_t count, const char* format,
                 va_list args) {
    return secure_vprintf(buffer, size, count, format, args);
}

int _snprintf_s(char* buffer, std::size_t size, std::size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = secure_vprintf(buffer, size, count, format, args);
    va_end(args);
    return result;
}

namespace win32 {

// The two overloads differ only in character type; that type also decides whether a plain %s
// expects wide or narrow text.
FormatResult format_to_args(std::span<WCHAR> out, const WCHAR* format,
                            std::span<const FormatArg> args) noexcept {
    return typed_format(out, format, args);
}

FormatResult format_to_args(std::span<char> out, const char* format,
                            std::span<const FormatArg> args) noexcept {
    return typed_format(out, format, args);
}

}  // namespace win32
