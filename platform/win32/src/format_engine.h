#pragma once
// The one formatting engine behind the C runtime entries and the typed entry
// (win32/format.h). It parses directives and writes bounded output; where the
// values come from (a va_list or typed arguments) is an ArgSource.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "win32/format.h"
#include "win32/types.h"

namespace win32::format_engine {

// One parsed conversion, before its arguments are fetched.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    bool width_star = false;
    bool precision_star = false;
    int width = 0;
    int precision = -1;  // -1: none
    int bits = 32;       // integer size: 16, 32 or 64
    bool wide = false;   // %s/%c: the argument is wide text
    char conversion = 0;
};

// A text argument: exactly one of the pointers is set, or neither for a
// null string; `length` is already limited by the precision.
struct TextArg {
    const char* narrow = nullptr;
    const WCHAR* wide = nullptr;
    std::size_t length = 0;
};

// Supplies the arguments in order; nullopt means "missing or of the wrong
// kind" and prints the marker. Each call consumes one argument.
class ArgSource {
public:
    virtual ~ArgSource() = default;
    virtual std::optional<int> star() = 0;
    // The raw bits of an integer of spec.bits; the engine extends them.
    virtual std::optional<std::uint64_t> integer(const Spec& spec) = 0;
    // A character code unit (narrow or wide as spec.wide says).
    virtual std::optional<std::uint32_t> character(const Spec& spec) = 0;
    virtual std::optional<double> floating() = 0;
    virtual std::optional<const void*> pointer() = 0;
    // At most `max` units of the text are looked at.
    virtual std::optional<TextArg> text(const Spec& spec, std::size_t max) = 0;
};

// Formats into out[0, limit) and terminates at out[length]; `out` must hold
// limit + 1 units. Stops at the first unit that does not fit.
template <class Char>
FormatResult run(Char* out, std::size_t limit, std::basic_string_view<Char> format,
                 ArgSource& args) noexcept;

extern template FormatResult run<char>(char*, std::size_t, std::string_view, ArgSource&) noexcept;
extern template FormatResult run<WCHAR>(WCHAR*, std::size_t, std::u16string_view,
                                        ArgSource&) noexcept;

}  // namespace win32::format_engine
