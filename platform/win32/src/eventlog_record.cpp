// The event log's line format: tab-separated fields, insertion strings
// escaped so that a record is always exactly one line, data in hex.

#include <cstdio>
#include <string>

#include "win32/eventlog.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Turns an EventRecord into one line of text and back. The encoder writes time, source, type,
// category, event id, SID and string count, then the strings, and the data last. Tabs inside
// source, SID and strings are escaped, so the decoder can split at raw tabs first and unescape
// each field afterwards. The time goes out as it stands and so must hold no tab or newline.
// Decoding gives a whole record or nullopt, never a part of one.
struct TypeName {
    WORD type;
    const char* name;
};
// Read in both directions, by value when encoding and by name when decoding, so a type needs its
// entry here to survive the round trip.
constexpr TypeName type_names[] = {
    {EVENTLOG_SUCCESS, "success"},
    {EVENTLOG_ERROR_TYPE, "error"},
    {EVENTLOG_WARNING_TYPE, "warning"},
    {EVENTLOG_INFORMATION_TYPE, "information"},
    {EVENTLOG_AUDIT_SUCCESS, "audit-success"},
    {EVENTLOG_AUDIT_FAILURE, "audit-failure"},
};

std::optional<WORD> type_of(std::string_view name) {
    for (const TypeName& t : type_names)
        if (name == t.name) return t.type;
    return std::nullopt;
}

// Works on the UTF-8 bytes; those from 0x80 up pass unchanged. The backslash is doubled so that a
// text holding a backslash and an "n" reads back as those two characters and not as a newline.
void escape_into(std::string& out, std::u16string_view text) {
    for (const char c : utf16_to_utf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (byte < 0x20 || byte == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02X", byte);
            out += hex;
        } else out += c;
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes escape_into. A raw byte below 0x20 is refused because the encoder always escapes those.
// The bytes are collected first and converted to UTF-16 as a whole, since one character may span
// several of them.
std::optional<std::u16string> unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == field.size()) return std::nullopt;
        switch (field[i]) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            // Both digits must lie inside the field: in "cut\x4" the x is at index 4 and the size
            // is 6, so 4 + 2 >= 6 refuses it.
            if (i + 2 >= field.size()) return std::nullopt;
            const int high = hex_digit(field[i + 1]), low = hex_digit(field[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return utf8_to_utf16(out);
}

// No data is spelled "-"; an empty field counts as damage.
std::optional<std::vector<BYTE>> unhex(std::string_view field) {
    std::vector<BYTE> bytes;
    if (field == "-") return bytes;
    if (field.empty() || field.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < field.size(); i += 2) {
        const int high = hex_digit(field[i]), low = hex_digit(field[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<BYTE>(high * 16 + low));
    }
    return bytes;
}

template <class T>
std::optional<T> number(std::string_view field, T max) {
    // Ten digits hold the largest DWORD, 4294967295, and cannot overflow the 64-bit sum, so the
    // range is checked once, before the cast.
    if (field.empty() || field.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > max) return std::nullopt;
    return static_cast<T>(n);
}

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

}  // namespace

const char* event_type_name(WORD type) {
    for (const TypeName& t : type_names)
        if (t.type == type) return t.name;
    return nullptr;
}

std::string encode_event_record(const EventRecord& r) {
    const char* type = event_type_name(r.type);
    std::string line = r.time + "\t";
    escape_into(line, r.source);
    // A type without a name is written as "information", which keeps the line decodable.
    line += std::string("\t") + (type ? type : "information") + "\t" + std::to_string(r.category) +
            "\t" + std::to_string(r.event_id) + "\t";
    if (r.sid) escape_into(line, *r.sid);
    else line += "-";
    line += "\t" + std::to_string(r.strings.size());
    for (const std::u16string& s : r.strings) {
        line += "\t";
        escape_into(line, s);
    }
    line += "\t";
    if (r.data.empty()) line += "-";
    static constexpr char digits[] = "0123456789abcdef";
    for (const BYTE b : r.data) {
        line += digits[b >> 4];
        line += digits[b & 0xF];
    }
    return line;
}

std::optional<EventRecord> decode_event_record(std::string_view line) {
    const auto f = split_tabs(line);
    if (f.size() < 8) return std::nullopt;
    const auto count = number<std::size_t>(f[6], 0xFFFF);
    // Seven fields stand before the strings and one after them, so a count of 2 needs exactly 10
    // fields. This also keeps f[7 + i] below the data field.
    if (!count || f.size() != 8 + *count) return std::nullopt;
    EventRecord r;
    r.time = std::string(f[0]);
    const auto source = unescape(f[1]);
    const auto type = type_of(f[2]);
    const auto category = number<WORD>(f[3], 0xFFFF);
    const auto id = number<DWORD>(f[4], 0xFFFFFFFFu);
    const auto data = unhex(f.back());
    if (r.time.empty() || !source || source->empty() || !type || !category || !id || !data)
        return std::nullopt;
    r.source = *source;
    r.type = *type;
    r.category = *category;
    r.event_id = *id;
    r.data = *data;
    if (f[5] != "-") {
        const auto sid = unescape(f[5]);
        if (!sid) return std::nullopt;
        r.sid = *sid;
    }
    for (std::size_t i = 0; i < *count; ++i) {
        const auto s = unescape(f[7 + i]);
        if (!s) return std::nullopt;
        r.strings.push_back(*s);
    }
    return r;
}

}  // namespace win32
