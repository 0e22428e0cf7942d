#pragma once
// The platform's bounded printf: one engine behind the C runtime's secure
// entry points (C varargs, for module slots and C-style callers) and a typed
// variadic entry for our own code, where a wrong argument cannot cause UB.
//
// Format rules (the platform's, not glibc's):
//  - In a WIDE format `%s %c` take wide text/characters and `%S %C` narrow;
//    in a NARROW format it is the other way round. `%hs %hc` are always
//    narrow, `%ls %lc %ws %wc` always wide.
//  - Conversions `%d %i %u %x %X %o %p %c %s %f %e %E %g %G %%`; flags
//    `- + space # 0`; width and precision, `*` for either (a negative `*`
//    width left-justifies, a negative `*` precision counts as none).
//  - Sizes: none and `l` = 32 bits, `h` = 16, `ll` and `I64` = 64, `I32` = 32,
//    `I` = pointer size. `%p` prints 16 upper-case hex digits.
//  - A null string prints "(null)". `%n`, unknown conversions and a format
//    ending inside a directive are copied as they stand and consume no
//    argument; nothing is ever written through `%n`.
//  - Narrow text into wide output widens each byte; wide text into narrow
//    output becomes "ANSI" (ISO-8859-1, '?' for other units).
//  - Output never passes the capacity, is always terminated when there is
//    room for a terminator, and never ends in the first half of a surrogate
//    pair. Floating precision is capped at 99 digits.
// All functions are thread-safe and reentrant.

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "win32/types.h"

inline constexpr std::size_t _TRUNCATE = static_cast<std::size_t>(-1);

// `size` is the buffer's capacity in units, `count` the most units to write
// (not counting the terminator) or _TRUNCATE for "as many as fit".
// Returns the units written (terminator excluded), or -1 when the text was
// cut: with _TRUNCATE, or a `count` below `size`, the buffer then holds the
// cut, terminated text; when a `count` of `size` or more was asked and the
// text does not fit, the buffer is left empty. A null buffer, size 0 or a null
// format returns -1 and writes nothing (a null format with room empties it).
int _vsnwprintf_s(WCHAR* buffer, std::size_t size, std::size_t count, const WCHAR* format,
                  va_list args);
int _snwprintf_s(WCHAR* buffer, std::size_t size, std::size_t count, const WCHAR* format, ...);
int _vsnprintf_s(char* buffer, std::size_t size, std::size_t count, const char* format,
                 va_list args);
int _snprintf_s(char* buffer, std::size_t size, std::size_t count, const char* format, ...);

namespace win32 {

struct FormatResult {
    std::size_t length;  // units written, terminator excluded
    bool truncated;      // the text did not fit (or nothing could be written)
};

// One argument of the typed entry: what kind of value it is, held by value or
// by a view of the caller's text (valid for the duration of the call).
// A conversion whose argument is missing or of the wrong kind prints the
// marker "%!c!" (c = the conversion character) instead.
// Integers fit any integer conversion (and `%c`) whose size is at least
// theirs (or 32 bits, as C promotes), and `*` when the value fits an int; a
// `char` is an "ANSI" unit (0-255). Text fits `%s` of its own width only;
// floating values fit `%f %e %g`, pointers `%p`. Unused arguments are ignored.
class FormatArg {
public:
    enum class Kind : std::uint8_t {
        unsupported,
        signed_integer,
        unsigned_integer,
        floating,
        pointer,
        narrow_text,
        wide_text,
    };

    template <class T>
    FormatArg(const T& value) noexcept {  // NOLINT: implicit by design
        assign(value);
    }

    Kind kind() const { return kind_; }
    std::size_t integer_size() const { return size_; }
    std::int64_t as_signed() const { return integer_; }
    std::uint64_t as_unsigned() const { return static_cast<std::uint64_t>(integer_); }
    double as_double() const { return floating_; }
    const void* as_pointer() const { return pointer_; }
    // Text: null when the caller passed a null pointer.
    const char* narrow_data() const { return narrow_; }
    const WCHAR* wide_data() const { return wide_; }
    std::size_t text_length() const { return size_; }

private:
    template <class T>
    void assign(const T& value) noexcept;

    Kind kind_ = Kind::unsupported;
    std::size_t size_ = 0;  // integer bytes, or text length in units
    union {
        std::int64_t integer_ = 0;
        double floating_;
        const void* pointer_;
        const char* narrow_;
        const WCHAR* wide_;
    };
};

FormatResult format_to_args(std::span<WCHAR> out, const WCHAR* format,
                            std::span<const FormatArg> args) noexcept;
FormatResult format_to_args(std::span<char> out, const char* format,
                            std::span<const FormatArg> args) noexcept;

template <class... Args>
FormatResult format_to(std::span<WCHAR> out, const WCHAR* format, const Args&... args) noexcept {
    const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
    return format_to_args(out, format, list);
}

template <class... Args>
FormatResult format_to(std::span<char> out, const char* format, const Args&... args) noexcept {
    const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
    return format_to_args(out, format, list);
}

// Most units format_wide/format_narrow return; longer output is cut.
inline constexpr std::size_t format_cap = 4096;

template <class... Args>
std::u16string format_wide(const WCHAR* format, const Args&... args) {
    std::u16string text(format_cap + 1, u'\0');
    text.resize(format_to(std::span<WCHAR>(text), format, args...).length);
    return text;
}

template <class... Args>
std::string format_narrow(const char* format, const Args&... args) {
    std::string text(format_cap + 1, '\0');
    text.resize(format_to(std::span<char>(text), format, args...).length);
    return text;
}

// ---- FormatArg classification ------------------------------------------------

namespace format_detail {
template <class T, class Char>
inline constexpr bool is_char_array =
    std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, Char>;
template <class T, class Char>
inline constexpr bool is_char_pointer =
    std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, Char>;

template <class Char>
std::size_t bounded_length(const Char* text, std::size_t max) noexcept {
    std::size_t n = 0;
    while (n < max && text[n] != Char{}) ++n;
    return n;
}
}  // namespace format_detail

template <class T>
void FormatArg::assign(const T& value) noexcept {
    using namespace format_detail;
    if constexpr (std::is_enum_v<T>) {
        assign(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_same_v<T, char>) {
        // A narrow character is an "ANSI" unit, 0-255, whatever char's sign.
        kind_ = Kind::unsigned_integer;
        size_ = 1;
        integer_ = static_cast<unsigned char>(value);
    } else if constexpr (std::is_integral_v<T>) {
        kind_ = std::is_signed_v<T> ? Kind::signed_integer : Kind::unsigned_integer;
        size_ = sizeof(T);
        integer_ = static_cast<std::int64_t>(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        kind_ = Kind::floating;
        floating_ = static_cast<double>(value);
    } else if constexpr (std::is_null_pointer_v<T>) {
        kind_ = Kind::pointer;
        pointer_ = nullptr;
    } else if constexpr (is_char_array<T, char>) {
        kind_ = Kind::narrow_text;
        narrow_ = value;
        size_ = bounded_length(narrow_, std::extent_v<T>);
    } else if constexpr (is_char_array<T, WCHAR>) {
        kind_ = Kind::wide_text;
        wide_ = value;
        size_ = bounded_length(wide_, std::extent_v<T>);
    } else if constexpr (is_char_pointer<T, char>) {
        kind_ = Kind::narrow_text;
        narrow_ = value;
        size_ = value ? std::strlen(value) : 0;
    } else if constexpr (is_char_pointer<T, WCHAR>) {
        kind_ = Kind::wide_text;
        wide_ = value;
        size_ = value ? std::char_traits<WCHAR>::length(value) : 0;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        const std::string_view text = value;
        kind_ = Kind::narrow_text;
        narrow_ = text.data() ? text.data() : "";
        size_ = text.size();
    } else if constexpr (std::is_convertible_v<const T&, std::u16string_view>) {
        const std::u16string_view text = value;
        kind_ = Kind::wide_text;
        wide_ = text.data() ? text.data() : u"";
        size_ = text.size();
    } else if constexpr (std::is_pointer_v<T>) {
        kind_ = Kind::pointer;
        pointer_ = reinterpret_cast<const void*>(value);
    } else {
        kind_ = Kind::unsupported;
    }
}

}  // namespace win32
