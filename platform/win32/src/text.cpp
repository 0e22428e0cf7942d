// UTF-8/UTF-16/"ANSI" conversion, bounded copies and the case-insensitive
// ordering of names. Malformed input is replaced, never trusted: each
// ill-formed UTF-8 subsequence and each lone surrogate becomes U+FFFD.

#include "win32/text.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace win32 {
namespace {

// Converts names and text between encodings, copies them into fixed buffers and compares them
// without regard to case. UTF-8 is decoded to code points one sequence at a time and written out
// as UTF-16 units; the reverse joins surrogate pairs before encoding them. Both directions
// substitute this character and carry on, so conversion has no failure result. Comparison,
// equality and hashing share one upper-case table, which keeps their answers consistent with each
// other.
constexpr char16_t replacement = 0xFFFD;

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool is_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out.push_back(static_cast<char16_t>(code_point));
        return;
    }
    // The 20 bits left after the subtraction are split 10 and 10: U+1F600 becomes 0xF600, then
    // D83D and DE00.
    code_point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        // U+0141 takes this branch: 0x141 >> 6 is 5, giving C5, and the low six bits are 1, giving
        // 81.
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// What a lead byte announces: continuation bytes that follow, and the range the
// first of them must fall in (which rules out overlongs, encoded surrogates and
// values above U+10FFFF).
struct Lead {
    int continuations;
    unsigned char second_min, second_max;
    // The lead byte's own payload, the top bits of the code point. A count of -1 marks a byte that
    // cannot start a multi-byte sequence.
    char32_t bits;
};

Lead classify_lead(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF, byte & 0x1Fu};
    // E0 A0 80 is U+0800, the first value that needs three bytes; a smaller second byte would
    // encode something shorter.
    if (byte == 0xE0) return {2, 0xA0, 0xBF, 0};
    // Must precede the E1 to EF range, which also contains ED. The limit 9F stops at U+D7FF, just
    // below the surrogates.
    if (byte == 0xED) return {2, 0x80, 0x9F, 0xD};
    if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF, byte & 0x0Fu};
    if (byte == 0xF0) return {3, 0x90, 0xBF, 0};
    if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF, byte & 0x07u};
    // F4 8F BF BF is U+10FFFF, so a second byte above 8F would pass the end of Unicode.
    if (byte == 0xF4) return {3, 0x80, 0x8F, 4};
    return {-1, 0, 0, 0};
}

// Decodes one sequence starting at `pos` (not ASCII) and advances past the
// bytes that belong to it; a maximal ill-formed subpart gives U+FFFD.
char32_t decode_sequence(std::string_view utf8, std::size_t& pos) {
    // The lead byte is consumed even when it is invalid, so the caller's loop always moves
    // forward.
    const Lead lead = classify_lead(static_cast<unsigned char>(utf8[pos++]));
    if (lead.continuations < 0) return replacement;
    char32_t value = lead.bits;
    for (int i = 0; i < lead.continuations; ++i) {
        if (pos >= utf8.size()) return replacement;
        const auto byte = static_cast<unsigned char>(utf8[pos]);
        const unsigned char min = i == 0 ? lead.second_min : 0x80;
        const unsigned char max = i == 0 ? lead.second_max : 0xBF;
        // The offending byte is not consumed, since it may start the next character: E2 82 41
        // gives one U+FFFD and then "A".
        if (byte < min || byte > max) return replacement;
        value = (value << 6) | (byte & 0x3Fu);
        ++pos;
    }
    return value;
}

// Upper-case table of every code unit, built once under C.UTF-8 so the
// process locale never changes how names compare.
const std::array<WCHAR, 0x10000>& upper_table() {
    // A function-local static is initialised once even when several threads arrive together, and
    // is only read afterwards.
    static const std::array<WCHAR, 0x10000> table = [] {
        std::array<WCHAR, 0x10000> t{};
        const locale_t c_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        // The counter is wider than 16 bits because a 16-bit one would wrap to 0 and never reach
        // 0x10000.
        for (std::uint32_t unit = 0; unit < 0x10000; ++unit) {
            std::uint32_t upper = unit;
            if (is_surrogate(unit)) {
                upper = unit;
            } else if (c_utf8 != static_cast<locale_t>(0)) {
                upper = static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(unit), c_utf8));
            } else if (unit >= u'a' && unit <= u'z') {
                upper = unit - (u'a' - u'A');
            }
            // An upper-case form that is not a single ordinary unit is dropped and the unit maps
            // to itself, so folding never changes a text's length.
            t[unit] = static_cast<WCHAR>(upper < 0x10000 && !is_surrogate(upper) ? upper : unit);
        }
        if (c_utf8 != static_cast<locale_t>(0)) freelocale(c_utf8);
        return t;
    }();
    return table;
}

template <class Char>
std::size_t bounded_length(const Char* text, std::size_t max) {
    // Null counts as empty. The limit is tested before each read, so at most max characters are
    // touched even if no terminator exists.
    if (text == nullptr) return 0;
    std::size_t n = 0;
    while (n < max && text[n] != Char{}) ++n;
    return n;
}

template <class Char>
bool copy_bounded(Char* dest, std::size_t capacity, std::basic_string_view<Char> source) {
    // With no room even for a terminator nothing is written; in all other cases dest ends up
    // terminated.
    if (dest == nullptr || capacity == 0) return false;
    // One place is kept for the terminator: "ABCD" into capacity 4 stores "ABC" and returns false.
    std::size_t n = source.size() < capacity ? source.size() : capacity - 1;
    const bool fits = n == source.size();
    if constexpr (std::is_same_v<Char, WCHAR>) {
        // A pair cut in two would leave a lone surrogate; drop its first half.
        if (!fits && n > 0 && is_high_surrogate(source[n - 1]) && is_low_surrogate(source[n])) --n;
    }
    std::memcpy(dest, source.data(), n * sizeof(Char));
    dest[n] = Char{};
    return fits;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input, as no byte yields more than one unit: four bytes give a pair, and a
    // malformed run gives a single U+FFFD.
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const auto byte = static_cast<unsigned char>(utf8[pos]);
        if (byte < 0x80) {
            out.push_back(byte);
            ++pos;
        } else {
            append_utf16(out, decode_sequence(utf8, pos));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char32_t unit = utf16[i];
        if (is_high_surrogate(unit) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i then
            // skips the low half.
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            ++i;
        } else {
            append_utf8(out, is_surrogate(unit) ? replacement : unit);
        }
    }
    return out;
}

std::string utf16_to_ansi(std::u16string_view utf16, bool* lossy) {
    std::string out;
    out.reserve(utf16.size());
    bool replaced = false;
    for (const char16_t unit : utf16) {
        replaced |= unit > 0xFF;
        // Works on units, not characters, so a surrogate pair turns into two question marks.
        out.push_back(unit > 0xFF ? '?' : static_cast<char>(unit));
    }
    if (lossy != nullptr) *lossy = replaced;
    return out;
}

std::u16string ansi_to_utf16(std::string_view ansi) {
    std::u16string out;
    out.reserve(ansi.size());
    // The cast prevents sign extension where char is signed: E9 must become U+00E9, not U+FFE9.
    for (const char byte : ansi) out.push_back(static_cast<unsigned char>(byte));
    return out;
}

std::size_t text_length(const WCHAR* text, std::size_t max) { return bounded_length(text, max); }
std::size_t text_length(const char* text, std::size_t max) { return bounded_length(text, max); }

bool copy_text(WCHAR* dest, std::size_t capacity, const WCHAR* source) {
    // A null source is copied as empty text, so dest is still terminated.
    return copy_text(dest, capacity, std::u16string_view(source ? source : u""));
}

bool copy_text(char* dest, std::size_t capacity, const char* source) {
    return copy_text(dest, capacity, std::string_view(source ? source : ""));
}

bool copy_text(WCHAR* dest, std::size_t capacity, std::u16string_view source) {
    return copy_bounded(dest, capacity, source);
}

bool copy_text(char* dest, std::size_t capacity, std::string_view source) {
    return copy_bounded(dest, capacity, source);
}

WCHAR to_upper(WCHAR unit) { return upper_table()[unit]; }

int compare_ordinal_ignore_case(std::u16string_view a, std::u16string_view b) {
    const auto& upper = upper_table();
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Folding up rather than down affects the order: "_" (5F) sorts after "B" (42) but would
        // sort before "b" (62).
        const WCHAR x = upper[a[i]];
        const WCHAR y = upper[b[i]];
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    // When one text is a prefix of the other, the shorter comes first: "abc" sorts before "ABCD".
    return a.size() < b.size() ? -1 : 1;
}

bool equals_ignore_case(std::u16string_view a, std::u16string_view b) {
    // Unequal lengths settle the answer early, which is valid because folding maps one unit to one
    // unit.
    return a.size() == b.size() && compare_ordinal_ignore_case(a, b) == 0;
}

std::size_t hash_ignore_case(std::u16string_view text) {
    // FNV-1a over the upper-cased units.
    const auto& upper = upper_table();
    std::uint64_t hash = 14695981039346656037ULL;
    for (const WCHAR unit : text) {
        // Folding with the same table as the comparison gives equal names equal hashes. Whole
        // 16-bit units are mixed in, so results differ from a hash taken byte by byte.
        hash = (hash ^ upper[unit]) * 1099511628211ULL;
    }
    return static_cast<std::size_t>(hash);
}

}  // namespace win32
