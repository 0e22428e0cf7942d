// FAT name rules and the 8.3 aliases of long names.

#include "machine/fat_names.h"

namespace machine {
namespace {

// Checks long names, compares names without regard to case, and converts between text and the
// 11-byte short form: eight bytes of base and three of extension, padded with spaces, the dot left
// out. A name that already fits goes through exact_short_name unchanged, while alias_for builds a
// numbered one from a long name and leaves the choice of number to its caller. The checksum is
// taken over the 11 bytes, not the text.
bool forbidden(char16_t c) {
    return c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos;
}

// Characters a short name keeps as they are (upper case, digits, the
// punctuation 8.3 allows); anything else becomes '_' in an alias.
bool short_char(char16_t c) {
    if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
    return std::u16string_view(u"$%'-_@~`!(){}^#&").find(c) != std::u16string_view::npos;
}

}  // namespace

// Covers a to z and the Latin-1 letters from 0xE0 to 0xFE, whose capitals lie 0x20 lower; 0xF7 is
// the division sign and has none. Anything else, such as 0xFF, comes back unchanged.
char16_t upcase(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    return c;
}

bool names_equal(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upcase(a[i]) != upcase(b[i])) return false;
    return true;
}

bool valid_long_name(std::u16string_view name) {
    if (name.empty() || name.size() > fat_max_name || name == u"." || name == u"..") return false;
    for (char16_t c : name)
        if (forbidden(c)) return false;
    return name.back() != u' ' && name.back() != u'.';
}

// Refuses rather than converts: a lower-case letter, a second dot or a trailing dot gives false,
// and out may then be partly filled. README.TXT becomes README, two spaces, TXT.
bool exact_short_name(std::u16string_view name, ShortName& out) {
    out.fill(' ');
    const std::size_t dot = name.find(u'.');
    const std::u16string_view base = name.substr(0, dot);
    const std::u16string_view ext = dot == std::u16string_view::npos ? u"" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (ext.find(u'.') != std::u16string_view::npos) return false;
    if (dot != std::u16string_view::npos && ext.empty()) return false;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (!short_char(base[i])) return false;
        out[i] = static_cast<std::uint8_t>(base[i]);
    }
    for (std::size_t i = 0; i < ext.size(); ++i) {
        if (!short_char(ext[i])) return false;
        out[8 + i] = static_cast<std::uint8_t>(ext[i]);
    }
    if (out[0] == 0xE5) out[0] = 0x05;
    return true;
}

// A first byte of 0x05 is read as 0xE5, since FAT marks a deleted entry with 0xE5 itself.
std::u16string short_name_text(const ShortName& name) {
    std::u16string text;
    for (int i = 0; i < 8 && name[i] != ' '; ++i)
        text += static_cast<char16_t>(i == 0 && name[0] == 0x05 ? 0xE5 : name[i]);
    if (name[8] != ' ') {
        text += u'.';
        for (int i = 8; i < 11 && name[i] != ' '; ++i) text += static_cast<char16_t>(name[i]);
    }
    return text;
}

// Rotates the sum right by one bit before adding each byte, so the order of the bytes counts too.
std::uint8_t short_name_checksum(const ShortName& name) {
    std::uint8_t sum = 0;
    for (std::uint8_t c : name) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
    return sum;
}

// Strips leading dots, splits at the last dot, then drops spaces and the stem's other dots. My
// long file.text with n = 1 gives MYLONG~1 and TEX.
ShortName alias_for(std::u16string_view long_name, unsigned n) {
    std::u16string base, ext;
    std::u16string_view name = long_name;
    while (!name.empty() && name.front() == u'.') name.remove_prefix(1);
    const std::size_t dot = name.rfind(u'.');
    const std::u16string_view stem = name.substr(0, dot);
    const std::u16string_view tail = dot == std::u16string_view::npos ? u"" : name.substr(dot + 1);
    for (char16_t c : stem) {
        if (c == u' ' || c == u'.') continue;
        const char16_t u = upcase(c);
        base += short_char(u) ? u : u'_';
    }
    for (char16_t c : tail) {
        if (c == u' ' || ext.size() == 3) continue;
        const char16_t u = upcase(c);
        ext += short_char(u) ? u : u'_';
    }
    const std::string digits = "~" + std::to_string(n);
    if (base.empty()) base.push_back(u'_');
    // The number keeps its full width and the base gives way: six characters before ~1, five
    // before ~10.
    base.resize(std::min(base.size(), 8 - digits.size()));
    ShortName out;
    out.fill(' ');
    std::size_t at = 0;
    for (char16_t c : base) out[at++] = static_cast<std::uint8_t>(c);
    for (char c : digits) out[at++] = static_cast<std::uint8_t>(c);
    for (std::size_t i = 0; i < ext.size(); ++i) out[8 + i] = static_cast<std::uint8_t>(ext[i]);
    return out;
}

}  // namespace machine
