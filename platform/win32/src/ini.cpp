// Private-profile files: read whole, edited as lines of UTF-16 code units
// (so ANSI bytes and UTF-16 units both come back exactly as they were read),
// written to a temporary file beside the original and moved over it.

#include "win32/ini.h"

#include <mutex>
#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/system.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Serves profile reads and writes from a fresh copy of the file on each call: load reads and
// decodes it into lines, parse gives a line its meaning on demand, and nothing is cached between
// calls. Reads search those lines and copy the answer into the caller's buffer. Writes change the
// affected lines and pass the whole set through encode and save, so comments, blank lines and
// unknown text survive. Writers hold one mutex from load to save; readers take no lock and rely on
// the file being replaced in one move.
constexpr ULONGLONG kMaxFile = 256ull << 20;  // far beyond any settings file

// Joining the lines in order gives back the decoded text exactly, which is what lets an edit leave
// the rest of the file alone. Code that adds a line must give it its own line end, or it merges
// with the next one.
struct IniFile {
    bool utf16 = false;
    std::vector<std::u16string> lines;  // each with its own line end, if any
    std::string tail;                   // an odd last byte of a UTF-16 file
};

// A name with a slash, or with a colon in second place as in "C:x.ini", is used as it stands; a
// bare "x.ini" is placed in the Windows folder.
std::u16string full_name(LPCWSTR file) {
    std::u16string name(file, text_length(file, 32768));
    if (name.find_first_of(u"\\/") != std::u16string::npos || name.find(u':') == 1) return name;
    WCHAR folder[MAX_PATH];
    GetWindowsDirectoryW(folder, MAX_PATH);
    return std::u16string(folder) + u"\\" + name;
}

// Cuts behind each '\n', so "a\nb" becomes "a\n" and "b", and a '\r' stays with its line. Empty
// text gives no lines, and a final '\n' adds no empty line after it.
void split_lines(std::u16string_view text, IniFile& ini) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find(u'\n', start);
        const std::size_t stop = end == std::u16string_view::npos ? text.size() : end + 1;
        ini.lines.emplace_back(text.substr(start, stop - start));
        start = stop;
    }
}

// The FF FE mark selects little-endian UTF-16 and is left out of the text, since encode puts it
// back; anything else is taken as ANSI.
void decode(const std::string& bytes, IniFile& ini) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        ini.utf16 = true;
        std::u16string text;
        std::size_t i = 2;
        for (; i + 1 < bytes.size(); i += 2)
            text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8));
        // With 11 bytes the loop stops at i = 10 and one byte is left over; with an even size this
        // is empty.
        ini.tail = bytes.substr(i);
        split_lines(text, ini);
    } else {
        split_lines(ansi_to_utf16(bytes), ini);
    }
}

// The reverse of decode: the file keeps the encoding it was read with, and a file that did not
// exist is written as ANSI.
std::string encode(const IniFile& ini) {
    std::u16string text;
    for (const auto& line : ini.lines) text += line;
    if (!ini.utf16) return utf16_to_ansi(text);
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    // The odd byte goes behind all text, including lines added since the read, so the units before
    // it stay aligned in pairs.
    return bytes + ini.tail;
}

// Reads the file; a missing file is an empty one. Other failures return the error.
DWORD load(const std::u16string& name, IniFile& ini) {
    // The wide sharing keeps this read from blocking others that open the file to write or delete
    // it.
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        // A missing folder or a denied access is a different code and is passed on, so a writer
        // does not mistake an unreadable file for an empty one.
        return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
    }
    std::string bytes;
    DWORD error = ERROR_SUCCESS;
    char buffer[65536];
    // The append sits in the loop's step, so it runs after the checks below have passed. A
    // successful read of 0 bytes is the end of the file.
    for (DWORD got = 0;; bytes.append(buffer, got)) {
        if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr)) error = GetLastError();
        if (error || got == 0) break;
        // Tested before appending, so bytes cannot grow beyond kMaxFile; a file of exactly that
        // size is still accepted.
        if (bytes.size() + got > kMaxFile) error = ERROR_NOT_ENOUGH_MEMORY;
        if (error) break;
    }
    CloseHandle(h);
    // After a failed read ini stays empty instead of holding part of the file.
    if (!error) decode(bytes, ini);
    return error;
}

DWORD write_all(const std::u16string& name, const std::string& bytes) {
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD done = 0;
    DWORD error = ERROR_SUCCESS;
    // The flush comes before the caller's move, so the new contents are pushed to disk before they
    // take the original's name. The error is fetched before CloseHandle can change it.
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) ||
        !FlushFileBuffers(h))
        error = GetLastError();
    CloseHandle(h);
    return error;
}

// Writes beside the original and moves over it, so no reader sees half a file.
DWORD save(const std::u16string& name, const IniFile& ini) {
    // The temporary file shares the original's folder so that the move is a rename, not a copy
    // between volumes.
    const std::u16string folder(name.substr(0, name.size() - last_name(name).size()));
    WCHAR temp[MAX_PATH];
    // Passing 0 makes the call choose an unused name and create the file, so every failure from
    // here on has a file to remove.
    if (!GetTempFileNameW(folder.empty() ? u"." : folder.c_str(), u"ini", 0, temp))
        return GetLastError();
    DWORD error = write_all(temp, encode(ini));
    if (!error && !MoveFileExW(temp, name.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = GetLastError();
    // The error is already stored, so the result of this cleanup does not replace it.
    if (error) DeleteFileW(temp);
    return error;
}

// Line ends count as blanks here, so raw lines can be passed in with their ends on. The result is
// a view into the caller's text.
std::u16string_view trim(std::u16string_view s) {
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// A line's meaning: a section header, a key with its value, or nothing.
struct Line {
    enum Kind { other, section, entry } kind = other;
    // Both views point into the line that was parsed and become invalid when that line is changed
    // or erased.
    std::u16string_view name;
    std::u16string_view value;
};

// The header test comes first, so "[x]=1" is a section and not a key. A line starting with ';' or
// lacking '=' stays other.
Line parse(std::u16string_view raw) {
    const std::u16string_view text = trim(raw);
    Line line;
    if (!text.empty() && text[0] == u'[') {
        line.kind = Line::section;
        const auto close = text.find(u']');
        // "[ Algorithm ]" gives "Algorithm" and whatever follows the ']' is ignored. Without a ']'
        // the rest of the line is the name, so "[Debug" gives "Debug".
        line.name = trim(text.substr(1, close == std::u16string_view::npos ? text.size() - 1 : close - 1));
        return line;
    }
    // The first '=' divides the line: "a=b=c" is key "a" with value "b=c".
    const auto eq = text.find(u'=');
    if (text.empty() || text[0] == u';' || eq == std::u16string_view::npos) return line;
    line.kind = Line::entry;
    line.name = trim(text.substr(0, eq));
    line.value = trim(text.substr(eq + 1));
    // One matching pair of quotes is removed after trimming, so blanks inside them survive. The
    // size test keeps a lone quote from matching itself.
    if (line.value.size() >= 2 && (line.value[0] == u'"' || line.value[0] == u'\'') &&
        line.value.back() == line.value[0])
        line.value = line.value.substr(1, line.value.size() - 2);
    return line;
}

// [begin, end) of the first section of that name: header line and body.
bool find_section(const IniFile& ini, std::u16string_view section, std::size_t& begin,
                  std::size_t& end) {
    for (std::size_t i = 0; i < ini.lines.size(); ++i) {
        const Line line = parse(ini.lines[i]);
        if (line.kind != Line::section || !equals_ignore_case(line.name, section)) continue;
        begin = i;
        // The section runs to the next header or the end of the file, so blank lines and comments
        // ahead of that header belong to it.
        for (end = i + 1; end < ini.lines.size() && parse(ini.lines[end]).kind != Line::section; ++end) {
        }
        return true;
    }
    return false;
}

// Begins behind the header line. When a key occurs twice the first one wins, for reading,
// replacing and deleting alike.
std::size_t find_key(const IniFile& ini, std::size_t begin, std::size_t end, std::u16string_view key) {
    for (std::size_t i = begin + 1; i < end; ++i) {
        const Line line = parse(ini.lines[i]);
        if (line.kind == Line::entry && equals_ignore_case(line.name, key)) return i;
    }
    return std::u16string::npos;
}

// Each name ends in a NUL and one more closes the list; the count returned leaves out that last
// one. "A", "Bee", "A" fill 2 + 4 + 2 + 1 = 9 units and return 8. The size must be at least 1,
// which the caller checks.
DWORD give_list(const std::vector<std::u16string_view>& names, LPWSTR out, DWORD size) {
    std::u16string list;
    for (auto name : names) (list += name) += u'\0';
    list += u'\0';
    // An empty list is still closed by two NULs where there is room for them.
    if (list.size() == 1 && size >= 2) list += u'\0';
    if (list.size() <= size) {
        std::copy(list.begin(), list.end(), out);
        return static_cast<DWORD>(names.empty() ? 0 : list.size() - 1);
    }
    if (size == 1) return out[0] = u'\0', 0;
    // With size 5 three units are copied, two NULs follow and 3 is returned.
    std::copy(list.begin(), list.begin() + (size - 2), out);
    out[size - 2] = out[size - 1] = u'\0';
    return size - 2;
}

// Needs size of at least 1, as size - 1 would wrap at 0. "abcdef" with size 4 gives "abc" and
// returns 3.
DWORD give_value(std::u16string_view value, LPWSTR out, DWORD size) {
    const std::size_t n = std::min<std::size_t>(value.size(), size - 1);
    std::copy(value.begin(), value.begin() + n, out);
    out[n] = u'\0';
    return static_cast<DWORD>(n);
}

// Null and blank text both come out empty, so callers test the pointer itself where null has its
// own meaning.
std::u16string_view arg(LPCWSTR text) {
    return text ? trim(std::u16string_view(text, text_length(text, 32768))) : std::u16string_view();
}

// One mutex serves all files, so writes to different files also wait for each other.
std::mutex& writers() {
    static std::mutex m;
    return m;
}

std::u16string line_end_of(const std::u16string& line) {
    if (line.size() >= 2 && line.substr(line.size() - 2) == u"\r\n") return u"\r\n";
    if (!line.empty() && line.back() == u'\n') return u"\n";
    return u"";
}

// Needed before appending to a file whose last line has no newline; otherwise "X=1" and "Y=2"
// would join into one line.
void ensure_line_end(IniFile& ini) {
    if (!ini.lines.empty() && line_end_of(ini.lines.back()).empty()) ini.lines.back() += u"\r\n";
}

void set_value(IniFile& ini, std::u16string_view section, std::u16string_view key,
               std::u16string_view value) {
    const std::u16string entry = std::u16string(key) + u"=" + std::u16string(value);
    std::size_t begin = 0, end = 0;
    if (!find_section(ini, section, begin, end)) {
        ensure_line_end(ini);
        ini.lines.push_back(u"[" + std::u16string(section) + u"]\r\n");
        ini.lines.push_back(entry + u"\r\n");
        return;
    }
    const std::size_t at = find_key(ini, begin, end, key);
    if (at != std::u16string::npos) {
        // The whole line is replaced, so "Trace = 0\n" becomes "TRACE=1\n": the caller's spelling,
        // the old line end.
        ini.lines[at] = entry + line_end_of(ini.lines[at]);
        return;
    }
    // For "[Debug]", "TRACE=1", "" and then "[Other]", a new key lands behind TRACE, ahead of the
    // blank line that sets the sections apart.
    std::size_t after = begin + 1;  // behind the last non-blank line of the section
    for (std::size_t i = begin + 1; i < end; ++i)
        if (!trim(ini.lines[i]).empty()) after = i + 1;
    if (after == ini.lines.size()) ensure_line_end(ini);
    else if (line_end_of(ini.lines[after - 1]).empty()) ini.lines[after - 1] += u"\r\n";
    ini.lines.insert(ini.lines.begin() + after, entry + u"\r\n");
}

// Names and values that would read back as other lines (a line break, a
// key holding '=', a section name holding ']') are refused rather than
// written into the file as extra keys or sections.
bool writable(LPCWSTR section, LPCWSTR key, LPCWSTR value) {
    const auto has = [](LPCWSTR text, std::u16string_view bad) {
        return text && std::u16string_view(text, text_length(text, 32768)).find_first_of(bad) !=
                           std::u16string_view::npos;
    };
    // Tested after trimming because parse trims too: " [T]" would read back as a header.
    const std::u16string_view trimmed_key = arg(key);
    const bool key_looks_special =
        !trimmed_key.empty() && (trimmed_key[0] == u'[' || trimmed_key[0] == u';');
    // A null key passes, as it asks for a section to be deleted, while a key of blanks is refused.
    return !has(section, u"]\r\n") && !has(key, u"=\r\n") && !has(value, u"\r\n") &&
           !key_looks_special && !(key && trimmed_key.empty()) && !arg(section).empty();
}

}  // namespace
}  // namespace win32

using namespace win32;

// A null section lists all section names, a null key lists the keys of the section, and otherwise
// one value is returned. A failed load does not stop the call: the file counts as empty and the
// last error tells why.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR default_value, LPWSTR out,
                               DWORD size, LPCWSTR file_name) {
    if (!out || size == 0 || !file_name) return fail(ERROR_INVALID_PARAMETER), 0;
    IniFile ini;
    const DWORD error = load(full_name(file_name), ini);
    std::vector<std::u16string_view> names;
    if (!section) {
        for (const auto& raw : ini.lines)
            if (const Line line = parse(raw); line.kind == Line::section) names.push_back(line.name);
        SetLastError(error);
        return give_list(names, out, size);
    }
    std::size_t begin = 0, end = 0;
    const bool has_section = find_section(ini, arg(section), begin, end);
    if (!key) {
        for (std::size_t i = begin + 1; has_section && i < end; ++i)
            if (const Line line = parse(ini.lines[i]); line.kind == Line::entry) names.push_back(line.name);
        SetLastError(error);
        return give_list(names, out, size);
    }
    const std::size_t at = has_section ? find_key(ini, begin, end, arg(key)) : std::u16string::npos;
    if (at != std::u16string::npos) {
        SetLastError(ERROR_SUCCESS);
        // A key that is present but empty returns "", not the default.
        return give_value(parse(ini.lines[at]).value, out, size);
    }
    // A missing file loads without error, so it is reported here in the same way as a missing key.
    SetLastError(error ? error : ERROR_FILE_NOT_FOUND);
    std::u16string_view fallback = default_value ? std::u16string_view(default_value, text_length(default_value, 32768)) : u"";
    while (!fallback.empty() && fallback.back() == u' ') fallback.remove_suffix(1);
    return give_value(fallback, out, size);
}

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT default_value, LPCWSTR file_name) {
    WCHAR value[64];
    const DWORD length = GetPrivateProfileStringW(section, key, u"", value, 64, file_name);
    // The empty default makes a missing key and an empty value look alike, and both give
    // default_value. Text without leading digits, such as "abc", gives 0 instead.
    if (!section || !key || length == 0) return static_cast<UINT>(default_value);
    std::size_t i = 0;
    const bool negative = value[0] == u'-';
    if (value[0] == u'-' || value[0] == u'+') ++i;
    // "4294967297" wraps to 1, and "-7" becomes 0 - 7 in unsigned arithmetic, the bits of -7.
    std::uint32_t number = 0;  // wraps like the platform's 32-bit arithmetic
    for (; i < length && value[i] >= u'0' && value[i] <= u'9'; ++i)
        number = number * 10u + static_cast<std::uint32_t>(value[i] - u'0');
    return negative ? 0u - number : number;
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file_name) {
    if (!file_name) return fail(ERROR_INVALID_PARAMETER);
    // All three null is accepted and does nothing.
    if (!section) return key || value ? fail(ERROR_INVALID_PARAMETER) : TRUE;
    if (!writable(section, key, value)) return fail(ERROR_INVALID_PARAMETER);
    const std::u16string name = full_name(file_name);
    // Held until after save; otherwise two threads could load the same contents and the later save
    // would drop the earlier change.
    std::lock_guard lock(writers());
    IniFile ini;
    // Stopping here keeps a file that could not be read from being replaced by one holding just
    // the new entry.
    if (const DWORD e = load(name, ini)) return fail(e);
    std::size_t begin = 0, end = 0;
    if (!key || !value) {
        // Deleting what is not there succeeds without rewriting the file.
        if (!find_section(ini, arg(section), begin, end)) return TRUE;
        if (!key) {
            // Takes the header and everything up to the next header, comments included; a later
            // section of the same name stays.
            ini.lines.erase(ini.lines.begin() + begin, ini.lines.begin() + end);
        } else {
            const std::size_t at = find_key(ini, begin, end, arg(key));
            if (at == std::u16string::npos) return TRUE;
            ini.lines.erase(ini.lines.begin() + at);
        }
    } else {
        // Section and key are trimmed to match what parse will return; the value is passed on as
        // given.
        set_value(ini, arg(section), arg(key),
                  std::u16string_view(value, text_length(value, 32768)));
    }
    const DWORD e = save(name, ini);
    return e ? fail(e) : TRUE;
}
