// machine.ini reader. The file is small and written by people and tools, so
// every line that does not mean something known is an error naming its line:
// a machine built from a half-understood file would mislead every test.

#include "machine/machine_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <sstream>

namespace machine {
namespace {

// Turns the text of machine.ini into a MachineConfig. parse_machine_ini builds a Parser and calls
// run once: each line is trimmed, then a header goes to section, which sets the current section,
// and a key goes to entry, which passes it to that section's handler. Handlers write straight into
// the caller's config through the small value parsers, so a failed parse leaves it partly filled.
// The first error stops the run. Letters are checked against disks and default folders added after
// the last line, since sections may come in any order.
std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return std::string(s.substr(first, last - first + 1));
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Decimal digits only, with no sign, blank or 0x. The whole text must be used up: "12ab" fails
// although out already holds 12, so out means nothing after false.
bool parse_u32(std::string_view text, std::uint32_t& out) {
    if (text.empty()) return false;
    const auto* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    return r.ec == std::errc() && r.ptr == end;
}

// Blanks around items are allowed, as in "1, 2", but "1,,2" fails on its empty item. An empty text
// is a valid empty list.
bool parse_u32_list(const std::string& text, std::vector<std::uint32_t>& out) {
    out.clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        std::uint32_t v;
        if (!parse_u32(trim(item), v)) return false;
        out.push_back(v);
    }
    return true;
}

// Case does not matter. The comma expression stores the value and then returns true, so that
// storing false still reports success.
bool parse_bool(const std::string& text, bool& out) {
    const std::string v = lower(text);
    if (v == "1" || v == "yes" || v == "true") return out = true, true;
    if (v == "0" || v == "no" || v == "false") return out = false, true;
    return false;
}

// "6.0", "5.1.2600"
bool parse_version(const std::string& text, OsVersion& out) {
    // Collected apart from out, so a version that fails leaves the configured one as it was.
    std::vector<std::uint32_t> parts;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, '.')) {
        std::uint32_t v;
        if (!parse_u32(item, v)) return false;
        parts.push_back(v);
    }
    if (parts.size() < 2 || parts.size() > 3) return false;
    out.major = parts[0];
    out.minor = parts[1];
    // "6.0" keeps the build number already in out; "5.1.2600" sets it to 2600.
    if (parts.size() == 3) out.build = parts[2];
    return true;
}

// "1004336348-1177238915-682003330": the three sub-authorities after S-1-5-21.
bool parse_sid(const std::string& text, std::vector<std::uint32_t>& out) {
    std::vector<std::uint32_t> parts;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, '-')) {
        std::uint32_t v;
        if (!parse_u32(item, v)) return false;
        parts.push_back(v);
    }
    // Exactly three numbers; out is replaced only after this check.
    if (parts.size() != 3) return false;
    out = parts;
    return true;
}

// "0x1000+0x9E000, 0x100000+0x1FF00000": base+bytes, ranges that neither
// wrap nor are empty.
bool parse_ranges(const std::string& text, std::vector<MemoryRange>& out) {
    out.clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const std::string range = trim(item);
        const auto plus = range.find('+');
        MemoryRange r;
        // The parts may be decimal or 0x hex. In "0x1000+0x9E000" the base is 0x1000 and the range
        // ends before 0x9F000. The sum is 64-bit and wraps on overflow, so base 0xFFFFFFFFFFFFF000
        // with 0x2000 bytes gives 0x1000, which is below the base and refused.
        if (plus == std::string::npos || !parse_number(trim(range.substr(0, plus)), r.base) ||
            !parse_number(trim(range.substr(plus + 1)), r.bytes) || r.bytes == 0 ||
            r.base + r.bytes < r.base)
            return false;
        out.push_back(r);
    }
    // Unlike a number list, an empty value is an error here.
    return !out.empty();
}

// "00010409": a keyboard layout id, always eight hex digits.
bool parse_layout(const std::string& text, std::uint32_t& out) {
    if (text.size() != 8 ||
        !std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; }))
        return false;
    // The result needs no check: eight hex digits always fit in 32 bits. "00010409" becomes
    // 0x10409.
    std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return true;
}

// One "host:port" of a connect-to entry, from `text` at `pos`; a host in
// brackets may hold colons (an IPv6 address). Moves `pos` past a ':' that
// follows the port.
bool parse_host_port(std::string_view text, std::size_t& pos, std::string& host,
                     std::uint32_t& port) {
    std::size_t host_end;
    if (pos < text.size() && text[pos] == '[') {
        host_end = text.find(']', pos);
        if (host_end == std::string_view::npos) return false;
        // The closing bracket stays part of the host, so the name comes out as "[::1]", a form
        // is_loopback_host knows.
        ++host_end;
    } else {
        host_end = text.find(':', pos);
        if (host_end == std::string_view::npos) return false;
    }
    host = std::string(text.substr(pos, host_end - pos));
    // A colon must follow the host; this also refuses text between a closing bracket and the port.
    if (host.empty() || host_end >= text.size() || text[host_end] != ':') return false;
    const std::size_t port_begin = host_end + 1;
    std::size_t port_end = text.find(':', port_begin);
    if (port_end == std::string_view::npos) port_end = text.size();
    if (!parse_u32(text.substr(port_begin, port_end - port_begin), port) || port == 0 ||
        port > 65535)
        return false;
    pos = port_end < text.size() ? port_end + 1 : port_end;
    return true;
}

// "vault.test:443:127.0.0.1:40123, ...": every target on this machine, so a
// test's mapping can never send traffic elsewhere.
bool parse_connect_to(const std::string& text, std::vector<std::string>& out,
                      std::string& why) {
    // Every failure sets why, because the caller passes it to fail as the whole message.
    out.clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const std::string entry = trim(item);
        std::size_t pos = 0;
        std::string host, target;
        std::uint32_t port, target_port;
        // Two host:port pairs must use up the entry exactly; a fifth field leaves pos short of the
        // end.
        if (!parse_host_port(entry, pos, host, port) ||
            !parse_host_port(entry, pos, target, target_port) || pos != entry.size()) {
            why = "bad ConnectTo entry '" + entry + "' (host:port:127.0.0.1:port)";
            return false;
        }
        // Names are not looked up: of the host names only localhost passes.
        if (!is_loopback_host(target)) {
            why = "ConnectTo target " + target + " is not a loopback address";
            return false;
        }
        out.push_back(entry);
    }
    if (out.empty()) why = "bad value for connectto";
    return !out.empty();
}

// Exactly a letter and a colon, in either case; "C:\\" is not a drive here.
bool is_drive(const std::string& s) {
    return s.size() == 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// Relative paths are taken from the machine directory, not from the working directory of the
// process.
std::filesystem::path under_root(const std::filesystem::path& root, const std::string& p) {
    const std::filesystem::path path(p);
    return path.is_absolute() ? path : root / path;
}

// Stops at three characters, so the root "C:\\" keeps its backslash while "C:\\Games\\" becomes
// "C:\\Games".
std::string strip_trailing_backslashes(std::string s) {
    while (s.size() > 3 && s.back() == '\\') s.pop_back();
    return s;
}

// The state of one pass over one file. The config is held by reference and must outlive the
// parser; a second run would still carry the line count and the sections seen by the first.
class Parser {
public:
    Parser(const std::string& file, const std::filesystem::path& root, MachineConfig& config)
        : file_(file), root_(root), config_(config) {}

    bool run(const std::string& text) {
        std::stringstream in(text);
        std::string raw;
        while (std::getline(in, raw)) {
            ++line_;
            const std::string line = trim(raw);
            // Trimming also drops the carriage return of files with Windows line ends. A ; or #
            // starts a comment only at the start of a line; later in a line it belongs to the
            // value.
            if (line.empty() || line[0] == ';' || line[0] == '#') continue;
            if (!(line[0] == '[' ? section(line) : entry(line))) return false;
        }
        // Filled in after all lines, so a CertStore key anywhere in the file takes precedence.
        if (config_.https.cert_store.empty()) config_.https.cert_store = root_ / "certs";
        // Both steps need the complete file: a letter may come before its disk, and SystemDrive
        // before or after [folders].
        return check_letters() && add_default_folders();
    }

    const std::string& error() const { return error_; }

private:
    // Always returns false, so a handler can report and leave with one return. The line named is
    // the value of line_, which is the line being read unless check_letters changes it.
    bool fail(const std::string& why) {
        error_ = file_ + ":" + std::to_string(line_) + ": " + why;
        return false;
    }

    bool section(const std::string& line) {
        if (line.back() != ']') return fail("section header without ']'");
        const std::string name = lower(trim(line.substr(1, line.size() - 2)));
        // Names are already in lower case, so [Boot] and [boot] are duplicates, as are [letter.c]
        // and [letter.C].
        if (!seen_sections_.insert(name).second) return fail("duplicate section [" + name + "]");
        // Keys need to be unique only within their own section.
        seen_keys_.clear();
        section_ = name;
        if (name == "machine" || name == "identity" || name == "folders" || name == "boot" ||
            name == "services" || name == "https" || name == "ui")
            return true;
        if (name.rfind("letter.", 0) == 0) return letter_section(name.substr(7));
        if (name.rfind("disk.", 0) == 0) return disk_section(name.substr(5));
        return fail("unknown section [" + name + "]");
    }

    bool letter_section(const std::string& id) {
        if (id.size() != 1 || !std::isalpha(static_cast<unsigned char>(id[0])))
            return fail("drive letter must be one letter A-Z");
        letter_ = static_cast<char>(std::toupper(static_cast<unsigned char>(id[0])));
        // Indexing creates the entry, so a header with no keys below it still defines a letter
        // with default values.
        LetterConfig& l = config_.letters[letter_];
        l.letter = letter_;
        // Kept for check_letters, which finds a missing disk long after this line was read.
        letter_lines_[letter_] = line_;
        return true;
    }

    bool disk_section(const std::string& id) {
        if (!parse_u32(id, disk_)) return fail("disk number must be a decimal number");
        // As with letters, the header alone creates the disk.
        config_.disks[disk_].number = disk_;
        return true;
    }

    bool entry(const std::string& line) {
        // Split at the first '=', so a value may contain more of them.
        const auto eq = line.find('=');
        if (eq == std::string::npos) return fail("expected key = value");
        // Tested before the dispatch, whose last branch takes whatever is left to be a disk
        // section.
        if (section_.empty()) return fail("key outside a section");
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key.empty()) return fail("empty key");
        if (!seen_keys_.insert(lower(key)).second) return fail("duplicate key " + key);
        // Folder keys are Windows paths, not fixed words, and keep the case they were written in.
        if (section_ == "folders") return folder(key, value);
        const std::string k = lower(key);
        if (section_ == "machine") return machine_key(k, value);
        if (section_ == "identity") return identity_key(k, value);
        if (section_ == "boot") return boot_key(k, value);
        if (section_ == "services") return services_key(k, value);
        if (section_ == "https") return https_key(k, value);
        if (section_ == "ui") return ui_key(k, value);
        if (section_.rfind("letter.", 0) == 0) return letter_key(k, value);
        // Only disk sections remain, since section refuses unknown names.
        return disk_key(k, value);
    }

    bool bad(const std::string& key) { return fail("bad value for " + key); }
    bool unknown(const std::string& key) {
        return fail("unknown key " + key + " in [" + section_ + "]");
    }

    // This and the other handlers get the key in lower case and the value as written. In
    // "parse(...) || bad(k)" the message is made only when the parse fails, and bad's false
    // becomes the result.
    bool machine_key(const std::string& k, const std::string& v) {
        if (k == "computername") {
            if (v.empty() || v.size() > 15) return bad(k);
            config_.computer_name = v;
            return true;
        }
        if (k == "version") return parse_version(v, config_.version) || bad(k);
        // Any text is accepted, even an empty one.
        if (k == "servicepack") return config_.version.service_pack = v, true;
        if (k == "systemdrive") {
            if (!is_drive(v)) return bad(k);
            // Stored with a capital letter, "c:" as "C:", because the default folder paths are
            // built from it.
            config_.system_drive = std::string(1, static_cast<char>(std::toupper(
                                                      static_cast<unsigned char>(v[0])))) + ":";
            return true;
        }
        if (k == "machinesid") return parse_sid(v, config_.machine_sid) || bad(k);
        if (k == "keyboardlayout") return parse_layout(v, config_.keyboard_layout) || bad(k);
        return unknown(k);
    }

    bool identity_key(const std::string& k, const std::string& v) {
        IdentityConfig& id = config_.identity;
        if (k == "localsystemuids") return parse_u32_list(v, id.local_system_uids) || bad(k);
        if (k == "guestuids") return parse_u32_list(v, id.guest_uids) || bad(k);
        if (k == "admingroup") {
            // A flag of its own, because group 0 is a number the key can give and could not also
            // mean that no group is set.
            id.has_admin_group = true;
            return parse_u32(v, id.admin_group) || bad(k);
        }
        return unknown(k);
    }

    bool services_key(const std::string& k, const std::string& v) {
        if (k == "shutdownwait") return parse_u32(v, config_.services.shutdown_wait_ms) || bad(k);
        return unknown(k);
    }

    bool ui_key(const std::string& k, const std::string& v) {
        if (k != "backend") return unknown(k);
        const std::string backend = lower(v);
        if (backend != "headless" && backend != "screen") return bad(k);
        config_.ui.screen = backend == "screen";
        return true;
    }

    bool https_key(const std::string& k, const std::string& v) {
        HttpsConfig& https = config_.https;
        // The path is assigned only for a non-empty value; the comma turns the assignment into
        // true, so bad runs just for an empty one.
        if (k == "cafile") return (!v.empty() && (https.ca_file = under_root(root_, v), true)) || bad(k);
        if (k == "certstore") {
            return (!v.empty() && (https.cert_store = under_root(root_, v), true)) || bad(k);
        }
        if (k == "connectto") {
            std::string why;
            return parse_connect_to(v, https.connect_to, why) || fail(why);
        }
        return unknown(k);
    }

    bool boot_key(const std::string& k, const std::string& v) {
        BootConfig& boot = config_.boot;
        // The value is stored before its range is tested, so 3 does reach the config, but the
        // parse fails with it.
        if (k == "safemode") return (parse_u32(v, boot.safe_mode) && boot.safe_mode <= 2) || bad(k);
        if (k == "memory") return parse_ranges(v, boot.memory_ranges) || bad(k);
        if (k == "lowmemory") {
            return (!v.empty() && (boot.low_memory = under_root(root_, v), true)) || bad(k);
        }
        if (k == "installation") {
            // Kept as written and not placed under the machine directory, unlike LowMemory.
            return (!v.empty() && (boot.installation = v, true)) || bad(k);
        }
        if (k.rfind("alg", 0) == 0) return alg_key(k, v);
        return unknown(k);
    }

    // Alg = backend (\Device\VXALG), AlgNN = backend (\Device\VXALGNN, NN hex).
    bool alg_key(const std::string& k, const std::string& v) {
        // "alg" gives an empty suffix and "alg0a" gives "0a", stored below as "0A"; "algx" or
        // "alg123" is an unknown key.
        std::string suffix = k.substr(3);
        const bool hex = suffix.size() == 2 && std::isxdigit(static_cast<unsigned char>(suffix[0])) &&
                         std::isxdigit(static_cast<unsigned char>(suffix[1]));
        if (!suffix.empty() && !hex) return unknown(k);
        // The prefix must be in lower case, since values are not folded as keys are.
        if (v.rfind("builtin:", 0) != 0 && v.rfind("module:", 0) != 0) return bad(k);
        for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        config_.boot.alg_drivers[suffix] = v;
        return true;
    }

    bool folder(const std::string& windows, const std::string& real) {
        // The length is tested first, so taking two characters and reading the third stay within
        // the string.
        if (windows.size() < 3 || !is_drive(windows.substr(0, 2)) || windows[2] != '\\')
            return fail("folder must be a Windows path like C:\\Folder");
        if (real.empty()) return bad(windows);
        // Without its trailing backslashes the path can equal a default folder's name in
        // add_default.
        config_.folders.push_back({strip_trailing_backslashes(windows), under_root(root_, real)});
        return true;
    }

    bool letter_key(const std::string& k, const std::string& v) {
        LetterConfig& l = config_.letters[letter_];
        if (k == "disk") return parse_u32(v, l.disk) || bad(k);
        if (k == "partition") return parse_u32(v, l.partition) || bad(k);
        if (k == "filesystem") return (!v.empty() && (l.file_system = v, true)) || bad(k);
        return unknown(k);
    }

    bool disk_key(const std::string& k, const std::string& v) {
        DiskConfig& d = config_.disks[disk_];
        if (k == "image") return (!v.empty() && (d.image = under_root(root_, v), true)) || bad(k);
        if (k == "bus") return parse_u32(v, d.bus) || bad(k);
        if (k == "removable") return parse_bool(v, d.removable) || bad(k);
        if (k == "writecache") {
            const std::string mode = lower(v);
            if (mode != "volatile" && mode != "off") return bad(k);
            // Only the two words accepted above get here, so "off" is what gives false.
            d.write_cache = mode == "volatile";
            return true;
        }
        return unknown(k);
    }

    bool check_letters() {
        for (const auto& [letter, l] : config_.letters) {
            // A letter that names no disk is checked too, with the default number in its config.
            if (!config_.disks.count(l.disk)) {
                // Makes fail name the letter's header instead of the last line of the file.
                line_ = letter_lines_[letter];
                return fail(std::string("letter ") + letter + ": no [disk." +
                            std::to_string(l.disk) + "]");
            }
        }
        return true;
    }

    // The Windows folder and the shared application data always exist; they
    // live inside the machine unless the file maps them elsewhere.
    bool add_default_folders() {
        // Read now that the file is done, so the defaults follow a SystemDrive set in it.
        const std::string drive = config_.system_drive;
        add_default(drive + "\\Windows", "windows");
        add_default(drive + "\\ProgramData", "programdata");
        add_default(drive + "\\Users", "users");
        // Two Windows names share one real folder; each can be mapped elsewhere on its own.
        add_default(drive + "\\Documents and Settings", "users");
        return true;
    }

    void add_default(const std::string& windows, const char* dir) {
        // A mapping from the file wins whatever its case, so "c:\\windows" keeps the default for
        // "C:\\Windows" out.
        for (const FolderMapping& f : config_.folders)
            if (lower(f.windows) == lower(windows)) return;
        config_.folders.push_back({windows, root_ / dir});
    }

    std::string file_;
    std::filesystem::path root_;
    MachineConfig& config_;
    // Counts from 1, blank and comment lines included, to match what an editor shows.
    int line_ = 0;
    std::string section_;
    // The letter, and below it the disk, whose section is being read; each is valid only while
    // section_ names such a section.
    char letter_ = 0;
    std::uint32_t disk_ = 0;
    std::set<std::string> seen_sections_;
    std::set<std::string> seen_keys_;
    // Where each letter's header stands, for errors found after the last line.
    std::map<char, int> letter_lines_;
    std::string error_;
};

}  // namespace

// On false, error holds "file:line: reason" and config should be dropped, as it may be half
// filled; Machine::open does so. On true, error is not touched.
bool parse_machine_ini(const std::string& text, const std::string& file_name,
                       const std::filesystem::path& root, MachineConfig& config,
                       std::string& error) {
    Parser parser(file_name, root, config);
    if (parser.run(text)) return true;
    error = parser.error();
    return false;
}

// Compares text and resolves nothing: "localhost" must be in lower case, and IPv6 is known only as
// ::1, with or without brackets.
bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    std::stringstream in{std::string(host)};
    std::string item;
    std::vector<std::uint32_t> parts;
    while (std::getline(in, item, '.')) {
        std::uint32_t v;
        if (!parse_u32(item, v) || v > 255) return false;
        parts.push_back(v);
    }
    // Any 127.x.y.z passes, but short forms do not: "127.1" has two parts and is refused.
    return parts.size() == 4 && parts[0] == 127;
}

// Decimal, or hex after 0x or 0X; a leading zero alone does not mean octal, so "010" is 10. Signs,
// blanks and values over 64 bits fail. Unlike parse_u32 it is visible outside this namespace
// block, and the drive table uses it too.
bool parse_number(std::string_view text, std::uint64_t& out) {
    int base = 10;
    // A bare "0x" is too short for this branch; it is read as decimal, stops at the x and fails.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2), base = 16;
    if (text.empty()) return false;
    const auto* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out, base);
    return r.ec == std::errc() && r.ptr == end;
}

}  // namespace machine
