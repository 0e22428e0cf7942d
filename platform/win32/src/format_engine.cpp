// The bounded printf engine: parses one directive at a time, fetches its
// arguments from an ArgSource and writes into a sink that refuses to pass its
// limit. Formats may come from settings files and error texts, so anything it
// does not understand is copied as text rather than acted on.

#include "format_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace win32::format_engine {
namespace {

// Width and precision beyond this are clamped; output stops at the limit anyway.
constexpr int max_field = 100000000;
// Keeps the longest result inside the 512-byte buffer of floating(): the largest double in %f has
// 309 digits, and with sign, point and 99 decimals that makes 410 characters.
constexpr int max_float_precision = 99;
constexpr std::size_t null_text_length = 6;
constexpr const char* null_text = "(null)";

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Collects the output and remembers whether anything was cut. The buffer must hold limit + 1
// units, since finish() writes the terminator after the text. Once truncated_ is set, later puts
// do nothing, so writers need not check for room themselves.
template <class Char>
class Sink {
public:
    Sink(Char* out, std::size_t limit) : out_(out), limit_(limit) {}

    bool full() const { return truncated_; }

    void put(std::uint32_t unit) {
        if (truncated_) return;
        // Truncation is noted only when a unit is refused, so an exact fit is complete: with limit
        // 3, "abc" is whole and "abcd" is cut to "abc".
        if (length_ == limit_) {
            truncated_ = true;
            return;
        }
        out_[length_++] = static_cast<Char>(unit);
    }

    void repeat(std::uint32_t unit, std::size_t count) {
        // Stopping at the first refused unit matters because a width may ask for 100000000 blanks
        // in a small buffer.
        for (; count > 0 && !truncated_; --count) put(unit);
    }

    void put_ascii(std::string_view text) {
        // The cast keeps bytes above 0x7F from being sign-extended where char is signed; 0xE9
        // would otherwise become 0xFFFFFFE9. put_text does the same.
        for (const char c : text) put(static_cast<unsigned char>(c));
    }

    // Narrow text into wide output widens bytes; wide text into narrow
    // output is "ANSI", one '?' per unit above 0xFF.
    void put_text(const TextArg& text) {
        for (std::size_t i = 0; i < text.length && !truncated_; ++i) {
            // Narrow text wins when its pointer is set, which is how text() prints its "(null)"
            // for either width.
            if (text.narrow != nullptr) {
                put(static_cast<unsigned char>(text.narrow[i]));
            } else {
                put_unit(text.wide[i]);
            }
        }
    }

    void put_unit(std::uint32_t wide_unit) {
        if constexpr (sizeof(Char) == 1) {
            put(wide_unit > 0xFF ? '?' : wide_unit);
        } else {
            put(wide_unit);
        }
    }

    FormatResult finish() {
        if constexpr (sizeof(Char) == 2) {
            // Never hand back the first half of a pair whose second half was cut.
            if (truncated_ && length_ > 0 && is_high_surrogate(out_[length_ - 1])) --length_;
        }
        out_[length_] = Char{};
        return {length_, truncated_};
    }

private:
    Char* out_;
    std::size_t limit_;
    std::size_t length_ = 0;
    bool truncated_ = false;
};

// ---- parsing ---------------------------------------------------------------

template <class Char>
class Parser {
public:
    Parser(std::basic_string_view<Char> format, std::size_t pos) : format_(format), pos_(pos) {}

    std::size_t pos() const { return pos_; }

    // Parses the directive after '%'; false when it is unknown or unfinished
    // (pos() is then just past what was read, all of it to be copied).
    bool parse(Spec& spec) {
        parse_flags(spec);
        parse_field(spec.width, spec.width_star);
        if (peek() == '.') {
            ++pos_;
            // A point with no digits means precision 0, so the value is set before the digits are
            // read. A negative precision is what the conversions take as none given.
            spec.precision = 0;
            parse_field(spec.precision, spec.precision_star);
        }
        const TextSize text_size = parse_size(spec);
        if (at_end()) return false;
        spec.conversion = static_cast<char>(format_[pos_++]);
        return resolve(spec, text_size);
    }

private:
    enum class TextSize { none, narrow, wide };

    bool at_end() const { return pos_ >= format_.size(); }
    // Returns 0 at the end, which matches no flag, digit or size letter, so the parsing steps stop
    // there without bounds checks of their own.
    std::uint32_t peek() const { return at_end() ? 0 : format_[pos_]; }
    bool next_is(std::u16string_view text) const {
        // pos_ never passes the end, so the subtraction cannot wrap.
        if (format_.size() - pos_ < text.size()) return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (static_cast<std::uint32_t>(format_[pos_ + i]) != text[i]) return false;
        }
        return true;
    }

    void parse_flags(Spec& spec) {
        for (;; ++pos_) {
            switch (peek()) {
            case '-': spec.left = true; break;
            case '+': spec.plus = true; break;
            case ' ': spec.space = true; break;
            case '#': spec.alternate = true; break;
            case '0': spec.zero = true; break;
            default: return;
            }
        }
    }

    void parse_field(int& value, bool& star) {
        if (peek() == '*') {
            star = true;
            ++pos_;
            return;
        }
        while (peek() >= '0' && peek() <= '9') {
            value = value * 10 + static_cast<int>(peek() - '0');
            // Clamped after each digit, so the next step reaches at most 100000000 * 10 + 9 =
            // 1000000009, which still fits an int. Further digits are read but change nothing.
            if (value > max_field) value = max_field;
            ++pos_;
        }
    }

    // A size prefix can serve two purposes: bits for integers and the returned width for text. So
    // "%lld" reads 64 bits, while "%ls" takes wide text whatever the format's own width.
    TextSize parse_size(Spec& spec) {
        switch (peek()) {
        case 'h':
            ++pos_;
            spec.bits = 16;
            return TextSize::narrow;
        case 'l':
            ++pos_;
            if (peek() == 'l') {
                ++pos_;
                spec.bits = 64;
            }
            return TextSize::wide;
        case 'w':
            ++pos_;
            return TextSize::wide;
        case 'I':
            ++pos_;
            if (next_is(u"64")) {
                pos_ += 2;
                spec.bits = 64;
            } else if (next_is(u"32")) {
                pos_ += 2;
            } else {
                spec.bits = sizeof(void*) * 8;
            }
            return TextSize::none;
        default:
            return TextSize::none;
        }
    }

    bool resolve(Spec& spec, TextSize text_size) const {
        constexpr bool wide_format = sizeof(Char) == 2;
        switch (spec.conversion) {
        case 's':
        case 'c':
            // Without a prefix, %s and %c follow the format's own width and %S and %C take the
            // opposite one. An h or l prefix overrides both.
            spec.wide = text_size == TextSize::none ? wide_format : text_size == TextSize::wide;
            return true;
        case 'S':
        case 'C':
            spec.wide = text_size == TextSize::none ? !wide_format : text_size == TextSize::wide;
            return true;
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'p':
        case 'f': case 'e': case 'E': case 'g': case 'G':
            return true;
        default:
            // %n among them: copied, never written through.
            return false;
        }
    }

    std::basic_string_view<Char> format_;
    std::size_t pos_;
};

// ---- conversions -------------------------------------------------------------

template <class Char>
class Converter {
public:
    Converter(Sink<Char>& sink, ArgSource& args) : sink_(sink), args_(args) {}

    void convert(Spec spec) {
        if (!resolve_stars(spec)) {
            skip_value(spec);
            marker(spec);
        } else if (!convert_value(spec)) {
            marker(spec);
        }
    }

private:
    bool resolve_stars(Spec& spec) {
        bool ok = true;
        if (spec.width_star) {
            const std::optional<int> width = args_.star();
            ok = width.has_value();
            // Widened before the sign is turned, since the lowest int has no positive counterpart.
            // A star of -8 means width 8, aligned left.
            const long long w = width.value_or(0);
            spec.left |= w < 0;
            spec.width = static_cast<int>(std::min<long long>(w < 0 ? -w : w, max_field));
        }
        if (spec.precision_star) {
            const std::optional<int> precision = args_.star();
            // The precision star is fetched even when the width star was bad, again so that later
            // arguments stay in step.
            ok = ok && precision.has_value();
            const int value = precision.value_or(-1);
            // A negative star counts as no precision at all, which differs from precision 0.
            spec.precision = value < 0 ? -1 : std::min(value, max_field);
        }
        return ok;
    }

    // After a bad star the value is still taken, so later arguments stay in step.
    void skip_value(const Spec& spec) {
        switch (spec.conversion) {
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': (void)args_.integer(spec); break;
        case 'c': case 'C': (void)args_.character(spec); break;
        case 's': case 'S': (void)args_.text(spec, 0); break;
        case 'p': (void)args_.pointer(); break;
        default: (void)args_.floating(); break;
        }
    }

    // Fetches the argument and writes the conversion; false when the
    // argument is missing or of the wrong kind.
    bool convert_value(const Spec& spec) {
        switch (spec.conversion) {
        case 'd': case 'i': return integer(spec, args_.integer(spec), true);
        case 'u': case 'x': case 'X': case 'o': return integer(spec, args_.integer(spec), false);
        case 'c': case 'C': return character(spec, args_.character(spec));
        case 's': case 'S': return text(spec);
        case 'p': return pointer(spec, args_.pointer());
        // resolve() lets through only the conversions listed above and f, e, E, g and G, so the
        // default is always a floating one. skip_value relies on the same.
        default: return floating(spec, args_.floating());
        }
    }

    void marker(const Spec& spec) {
        sink_.put_ascii("%!");
        sink_.put(static_cast<unsigned char>(spec.conversion));
        sink_.put('!');
    }

    // prefix, zeros, body, padded to the width with blanks (or zeros after
    // the prefix when `zero_fill`).
    template <class Body>
    void padded(const Spec& spec, std::string_view prefix, std::size_t zeros,
                std::size_t body_length, bool zero_fill, Body&& body) {
        const std::size_t total = prefix.size() + zeros + body_length;
        const auto width = static_cast<std::size_t>(spec.width);
        const std::size_t pad = width > total ? width - total : 0;
        // Left alignment overrides zero fill. For -42 under "%05d" the prefix is "-", the total 3
        // and the pad 2, giving "-0042"; under "%-5d" the two blanks follow the digits.
        const bool fill_zeros = zero_fill && !spec.left;
        if (!spec.left && !fill_zeros) sink_.repeat(' ', pad);
        sink_.put_ascii(prefix);
        sink_.repeat('0', zeros + (fill_zeros ? pad : 0));
        body();
        if (spec.left) sink_.repeat(' ', pad);
    }

    bool integer(const Spec& spec, std::optional<std::uint64_t> raw, bool is_signed) {
        if (!raw) return false;
        bool negative = false;
        // Sign and magnitude are split here, so digits_of handles only unsigned values and the
        // sign can go in front of any zeros.
        const std::uint64_t magnitude = extend(*raw, spec.bits, is_signed, negative);
        char buffer[24];
        const std::string_view digits = digits_of(magnitude, spec, buffer);
        const auto precision = static_cast<std::size_t>(spec.precision < 0 ? 0 : spec.precision);
        // Precision is a minimum count of digits without the sign: -42 under "%.5d" gets 3 zeros
        // and becomes "-00042".
        std::size_t zeros = precision > digits.size() ? precision - digits.size() : 0;
        std::string_view prefix;
        if (is_signed) {
            prefix = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
        } else if (spec.alternate && magnitude != 0 && (spec.conversion == 'x' || spec.conversion == 'X')) {
            prefix = spec.conversion == 'X' ? "0X" : "0x";
        } else if (spec.alternate && spec.conversion == 'o' && zeros == 0 &&
                   (digits.empty() || digits.front() != '0')) {
            zeros = 1;  // the octal form starts with a zero
        }
        // A given precision switches the zero flag off for integers, so "%05.2d" of 7 gives three
        // blanks and "07".
        padded(spec, prefix, zeros, digits.size(), spec.zero && spec.precision < 0,
               [&] { sink_.put_ascii(digits); });
        return true;
    }

    // Digits of `value` at the end of `buffer`; none for zero with precision 0.
    static std::string_view digits_of(std::uint64_t value, const Spec& spec, char (&buffer)[24]) {
        const char c = spec.conversion;
        const unsigned base = c == 'o' ? 8 : (c == 'x' || c == 'X') ? 16 : 10;
        const char* alphabet = c == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        std::size_t count = 0;
        for (; value != 0; value /= base) buffer[sizeof buffer - ++count] = alphabet[value % base];
        if (count == 0 && spec.precision != 0) buffer[sizeof buffer - ++count] = '0';
        return {buffer + sizeof buffer - count, count};
    }

    static std::uint64_t extend(std::uint64_t raw, int bits, bool is_signed, bool& negative) {
        // Cut to the directive's size, because a 16-bit value arrives in a wider one: raw
        // 0xFFFFFFFF under "%hu" prints 65535, and under "%hd" it becomes -1.
        if (!is_signed) return bits == 64 ? raw : raw & ((std::uint64_t{1} << bits) - 1);
        std::int64_t value = bits == 64   ? static_cast<std::int64_t>(raw)
                             : bits == 32 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(raw))
                                          : static_cast<std::int16_t>(static_cast<std::uint16_t>(raw));
        negative = value < 0;
        // Negated as unsigned, so the lowest 64-bit value gives 2^63 without signed overflow.
        return negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    }

    bool character(const Spec& spec, std::optional<std::uint32_t> unit) {
        if (!unit) return false;
        padded(spec, "", 0, 1, false, [&] {
            if (spec.wide) {
                sink_.put_unit(*unit & 0xFFFF);
            } else {
                sink_.put(*unit & 0xFF);
            }
        });
        return true;
    }

    bool text(const Spec& spec) {
        // Without a precision the bound is the largest size_t, so only the text's own length
        // limits it.
        const std::size_t max = spec.precision < 0 ? std::size_t(-1) : static_cast<std::size_t>(spec.precision);
        std::optional<TextArg> arg = args_.text(spec, max);
        if (!arg) return false;
        TextArg value = *arg;
        if (value.narrow == nullptr && value.wide == nullptr) {
            // A null text prints "(null)", still subject to the precision: "%.3s" prints "(nu".
            value.narrow = null_text;
            value.length = std::min(null_text_length, max);
        }
        // A precision must not split a pair either.
        if (value.wide != nullptr && value.length > 0 && value.length == max &&
            is_high_surrogate(value.wide[value.length - 1])) {
            --value.length;
        }
        padded(spec, "", 0, value.length, false, [&] { sink_.put_text(value); });
        return true;
    }

    bool pointer(const Spec& spec, std::optional<const void*> value) {
        if (!value) return false;
        // Two digits for each byte, so a pointer prints at full width in capitals with no prefix,
        // and null prints as all zeros.
        char digits[2 * sizeof(void*)];
        auto bits = reinterpret_cast<std::uintptr_t>(*value);
        for (std::size_t i = sizeof digits; i > 0; --i, bits >>= 4) digits[i - 1] = "0123456789ABCDEF"[bits & 0xF];
        padded(spec, "", 0, sizeof digits, false, [&] { sink_.put_ascii({digits, sizeof digits}); });
        return true;
    }

    bool floating(const Spec& spec, std::optional<double> value) {
        if (!value) return false;
        char format[16];
        std::size_t n = 0;
        // The format for snprintf is rebuilt from checked parts. Width and zero flag are left out
        // because padded() applies them, which keeps a huge width out of the fixed buffer.
        format[n++] = '%';
        if (spec.plus) format[n++] = '+';
        if (spec.space) format[n++] = ' ';
        if (spec.alternate) format[n++] = '#';
        format[n++] = '.';
        format[n++] = '*';
        format[n++] = spec.conversion;
        format[n] = '\0';
        const int precision = spec.precision < 0 ? 6 : std::min(spec.precision, max_float_precision);
        char text[512];
        const int written = std::snprintf(text, sizeof text, format, precision, *value);
        std::string_view body(text, written < 0 ? 0 : std::min<std::size_t>(written, sizeof text - 1));
        std::string_view sign;
        if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
            // Split off so that zeros land between sign and digits: -3.5 under "%08.2f" gives "-"
            // and "3.50" with a pad of 3, so "-0003.50".
            sign = body.substr(0, 1);
            body.remove_prefix(1);
        }
        // Infinities and NaN are padded with blanks even with the zero flag, as zeros before "inf"
        // would make no sense.
        padded(spec, sign, 0, body.size(), spec.zero && std::isfinite(*value),
               [&] { sink_.put_ascii(body); });
        return true;
    }

    Sink<Char>& sink_;
    ArgSource& args_;
};

}  // namespace

// Copies plain text and hands each directive to Parser and then Converter until the format ends or
// the sink refuses a unit. After a refusal the remaining directives are not read and their
// arguments not fetched. The result is terminated on every path, even for an empty format or a
// limit of 0.
template <class Char>
FormatResult run(Char* out, std::size_t limit, std::basic_string_view<Char> format,
                 ArgSource& args) noexcept {
    Sink<Char> sink(out, limit);
    Converter<Char> converter(sink, args);
    std::size_t pos = 0;
    while (pos < format.size() && !sink.full()) {
        if (format[pos] != '%') {
            sink.put(format[pos++]);
            continue;
        }
        const std::size_t start = pos++;
        if (pos < format.size() && format[pos] == '%') {
            sink.put('%');
            ++pos;
            continue;
        }
        Spec spec;
        Parser<Char> parser(format, pos);
        const bool known = parser.parse(spec);
        pos = parser.pos();
        if (!known) {
            // Copied from the '%' on, so "%5n" appears unchanged in the output and takes no
            // argument.
            for (std::size_t i = start; i < pos; ++i) sink.put(format[i]);
            continue;
        }
        converter.convert(spec);
    }
    return sink.finish();
}

// The template body is visible only in this file, so both character types are instantiated here
// for callers elsewhere to link against.
template FormatResult run<char>(char*, std::size_t, std::string_view, ArgSource&) noexcept;
template FormatResult run<WCHAR>(WCHAR*, std::size_t, std::u16string_view, ArgSource&) noexcept;

}  // namespace win32::format_engine
