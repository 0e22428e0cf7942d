// Canonical Windows paths and the route each one takes. Folding "." and ".."
// happens on the Windows form before any mapping is applied, so ".." stops at
// the drive or share root and a mapped folder's real directory can only be
// entered from its own prefix, never climbed out of.

#include "win32/paths.h"

#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "machine/machine.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Turns a Windows or Linux style path into one canonical text plus a route: a local file, a pipe
// or the kernel. Resolution runs in a fixed order: the text is split into a root and folded names,
// joined back into canonical form, then routed by root. Drive paths go through the configured
// folder mappings, and the names left over are looked up on disk without regard to case. The
// reverse direction picks a mapping by its real directory instead. Wildcard matching stands apart
// and works purely on text.
enum class Root { linux_root, drive, device, share };

// After a successful split, names holds no empty, "." or ".." entry, and prefix carries no
// trailing separator, so join can add one before each name.
struct Split {
    Root root = Root::linux_root;
    std::u16string prefix;  // "C:", "\\.", "\\server\share", "" for Linux
    std::vector<std::u16string> names;
};

bool starts_with_ci(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::u16string current_directory() {
    char buffer[4096];
    // A failed getcwd falls back to the root. The doubled separator this gives once a name is
    // appended does no harm, because split skips empty names.
    if (!::getcwd(buffer, sizeof buffer)) return u"\\";
    std::u16string cwd = utf8_to_utf16(buffer);
    std::replace(cwd.begin(), cwd.end(), u'/', u'\\');
    return cwd;
}

// Drops trailing dots and spaces from a name, as the platform does.
std::u16string trim_name(std::u16string_view name) {
    std::size_t end = name.size();
    while (end > 0 && (name[end - 1] == u'.' || name[end - 1] == u' ')) --end;
    return std::u16string(name.substr(0, end));
}

DWORD check_name(std::u16string_view name, bool wildcards) {
    // The limit counts UTF-16 units, so a character outside the basic plane uses two of the 255.
    if (name.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    for (char16_t c : name) {
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|')
            return ERROR_INVALID_NAME;
        if ((c == u'*' || c == u'?') && !wildcards) return ERROR_INVALID_NAME;
    }
    return ERROR_SUCCESS;
}

// Splits off the root and folds the names below it.
DWORD split(std::u16string_view path, PathUse use, Split& out) {
    std::u16string p(path);
    std::replace(p.begin(), p.end(), u'/', u'\\');
    std::u16string_view rest = p;
    // Strips the long-path marker only when a drive follows, so "\\?\C:\a" goes on as "C:\a".
    // Without a colon at index 5 the text falls through to the device branch below.
    if (starts_with_ci(rest, u"\\\\?\\") && rest.size() >= 6 && rest[5] == u':') rest.remove_prefix(4);
    if (rest.size() >= 2 && rest[1] == u':') {
        if (!((rest[0] >= u'A' && rest[0] <= u'Z') || (rest[0] >= u'a' && rest[0] <= u'z')))
            return ERROR_INVALID_NAME;
        out.root = Root::drive;
        out.prefix = {to_upper(rest[0]), u':'};
        // What follows the colon is read from the drive root whether or not a separator comes
        // first, so "C:a" and "C:\a" both give the single name "a".
        rest.remove_prefix(2);
    } else if (starts_with_ci(rest, u"\\\\.\\") || starts_with_ci(rest, u"\\\\?\\")) {
        out.root = Root::device;
        out.prefix = u"\\\\.";
        // Removes three of the four characters and leaves the separator: "\\.\pipe\x" keeps
        // "\pipe\x", giving the names "pipe" and "x".
        rest.remove_prefix(3);
    } else if (starts_with_ci(rest, u"\\\\")) {
        out.root = Root::share;
        rest.remove_prefix(2);
        const auto server_end = rest.find(u'\\');
        // Both a server and a share are required. "\\srv" has no second separator and "\\srv\" has
        // an empty share, so each ends in ERROR_PATH_NOT_FOUND.
        if (server_end == 0 || server_end == std::u16string_view::npos) return ERROR_PATH_NOT_FOUND;
        auto share_end = rest.find(u'\\', server_end + 1);
        if (share_end == std::u16string_view::npos) share_end = rest.size();
        if (share_end == server_end + 1) return ERROR_PATH_NOT_FOUND;
        out.prefix = u"\\\\" + std::u16string(rest.substr(0, share_end));
        rest.remove_prefix(share_end);
    } else if (rest.empty() || rest[0] != u'\\') {
        // A relative path is completed with the Linux working directory, so the root stays
        // linux_root. The assignment replaces the buffer that rest looks into, so rest has to be
        // pointed at p again straight after.
        p = current_directory() + u"\\" + std::u16string(rest);
        rest = p;
    }
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find(u'\\', start);
        if (end == std::u16string_view::npos) end = rest.size();
        const std::u16string_view name = rest.substr(start, end - start);
        // Only text that runs to the very end counts as last. In "C:\a\*\" the last piece is the
        // empty one after the separator, so the star is checked as a plain name and refused, even
        // for a pattern.
        const bool last = end == rest.size();
        start = end + 1;
        if (name.empty() || name == u".") continue;
        if (name == u"..") {
            // With no names left, ".." is dropped without an error: "C:\..\a" becomes "C:\a".
            if (!out.names.empty()) out.names.pop_back();
            continue;
        }
        const bool pattern = last && use == PathUse::pattern;
        // A pattern keeps its trailing dots and spaces, since they take part in matching. A plain
        // name made up of nothing else, such as "...", trims to empty and is skipped.
        std::u16string kept = pattern ? std::u16string(name) : trim_name(name);
        if (kept.empty()) continue;
        // "\\.\C:" names the volume device of a letter: its one name may be "X:".
        const bool volume_name = out.root == Root::device && out.names.empty() &&
                                 kept.size() == 2 && kept[1] == u':' &&
                                 ((kept[0] >= u'A' && kept[0] <= u'Z') ||
                                  (kept[0] >= u'a' && kept[0] <= u'z'));
        if (!volume_name)
            if (const DWORD e = check_name(kept, pattern)) return e;
        out.names.push_back(std::move(kept));
    }
    return ERROR_SUCCESS;
}

std::u16string join(const Split& s) {
    std::u16string text = s.prefix;
    for (const auto& name : s.names) text += u"\\" + name;
    // A bare root still needs its separator: "C:" with no names becomes "C:\", and the Linux root
    // becomes "\".
    if (s.names.empty()) text += u"\\";
    return text;
}

// The entry of `dir` that `name` means: the exact one, else the first
// case-insensitive match in ordinal order; nullopt when none.
std::optional<std::string> match_entry(const std::string& dir, const std::u16string& name) {
    const std::string exact = utf16_to_utf8(name);
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is gone still counts as an
    // existing entry.
    if (::lstat((dir + "/" + exact).c_str(), &st) == 0) return exact;
    DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> best;
    std::u16string best16;
    while (const dirent* e = ::readdir(d)) {
        const std::u16string candidate = utf8_to_utf16(e->d_name);
        if (!equals_ignore_case(candidate, name)) continue;
        const int order = best ? compare_ordinal_ignore_case(candidate, best16) : -1;
        // readdir returns entries in no fixed order, so names equal but for case are settled by
        // code unit. With "README" and "Readme" on disk, a request for "readme" yields "README"
        // every time.
        if (!best || order < 0 || (order == 0 && candidate < best16)) {
            best = e->d_name;
            best16 = candidate;
        }
    }
    ::closedir(d);
    return best;
}

// Appends names from index first to base, using the on-disk spelling while lookups succeed. After
// the first miss the rest are appended as given, with no further lookups. For a\b\c where "/A"
// exists but has no b, the result is "/A/b/c" with parent_missing set; if only c is missing,
// parent_missing stays false. base must be empty for the root directory, since each step adds its
// own slash.
void resolve_local(std::string base, const std::vector<std::u16string>& names, std::size_t first,
                   bool last_is_pattern, ResolvedPath& out) {
    bool found = true;
    for (std::size_t i = first; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        std::optional<std::string> entry;
        if (found && !(last && last_is_pattern)) entry = match_entry(base, names[i]);
        if (!entry) {
            if (!last && found) out.parent_missing = true;
            found = false;
            entry = utf16_to_utf8(names[i]);
        }
        base += "/" + *entry;
    }
    out.local = base.empty() ? "/" : base;
}

struct Mapping {
    std::u16string windows;
    std::string real;
};

// Builds the list anew from the configuration on each call, with real directories normalised so
// that they can be compared as text.
std::vector<Mapping> mappings() {
    std::vector<Mapping> list;
    for (const auto& f : machine::current_config().folders)
        list.push_back({utf8_to_utf16(f.windows), f.real.lexically_normal().string()});
    return list;
}

// How many names of `s` a mapping covers, or nullopt when it does not apply.
std::optional<std::size_t> mapped_names(const Split& s, const std::u16string& windows) {
    Split m;
    if (split(windows, PathUse::name, m) != ERROR_SUCCESS || m.root != Root::drive) return {};
    // The mapping must not be deeper than the path. "C:\Data" covers one name of "c:\data\x",
    // while a mapping of "C:\" covers zero and still applies, which is why zero and nullopt must
    // stay distinct.
    if (!equals_ignore_case(m.prefix, s.prefix) || m.names.size() > s.names.size()) return {};
    for (std::size_t i = 0; i < m.names.size(); ++i)
        if (!equals_ignore_case(m.names[i], s.names[i])) return {};
    return m.names.size();
}

void route_drive(const Split& s, bool pattern, ResolvedPath& out) {
    std::optional<std::size_t> best;
    std::string real;
    for (const Mapping& m : mappings()) {
        const auto covered = mapped_names(s, m.windows);
        // The deepest mapping wins, and the strict comparison keeps the first listed one on a tie.
        if (covered && (!best || *covered > *best)) {
            best = covered;
            real = m.real;
        }
    }
    if (!best) {
        out.route = PathRoute::kernel;
        return;
    }
    while (real.size() > 1 && real.back() == '/') real.pop_back();
    // The covered names are already represented by the real directory, so lookup starts after
    // them. With "C:\Data" mapped to "/srv/d", "C:\Data\x" looks for x inside "/srv/d".
    resolve_local(real == "/" ? "" : real, s.names, *best, pattern, out);
}

}  // namespace

DWORD resolve_path(std::u16string_view path, ResolvedPath& out, PathUse use) {
    out = ResolvedPath{};
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    if (path.find(u'\0') != std::u16string_view::npos) return ERROR_INVALID_NAME;
    Split s;
    if (const DWORD e = split(path, use, s)) return e;
    out.windows = join(s);
    // Measured on the folded text, so a long input that shrinks through ".." can still pass.
    // Equality is refused too, which leaves room for a terminating null.
    if (out.windows.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    // Read from the caller's text, because folding has already dropped the final separator from
    // the names.
    out.trailing_separator = path.back() == u'\\' || path.back() == u'/';
    // A pattern's last name is matched by the search; a plain one like any name.
    const bool pattern = use == PathUse::pattern && !s.names.empty() &&
                         s.names.back().find_first_of(u"*?") != std::u16string::npos;
    switch (s.root) {
    case Root::device:
        out.route = !s.names.empty() && equals_ignore_case(s.names[0], u"pipe") ? PathRoute::pipe
                                                                                : PathRoute::kernel;
        break;
    case Root::share: out.route = PathRoute::kernel; break;
    case Root::drive: route_drive(s, pattern, out); break;
    case Root::linux_root:
        out.route = PathRoute::local;
        resolve_local("", s.names, 0, pattern, out);
        break;
    }
    return ERROR_SUCCESS;
}

// Maps a Linux path back by the longest real directory containing it. With no such mapping, the
// path is returned with its slashes turned into backslashes, a form that split reads as a Linux
// path.
std::u16string windows_form_of(const std::string& local_path) {
    const std::string path = std::filesystem::path(local_path).lexically_normal().string();
    const Mapping* best = nullptr;
    const auto list = mappings();
    for (const Mapping& m : list) {
        // The character after the prefix must be a separator, otherwise "/srv/database" would
        // count as lying under "/srv/data".
        const bool under = path == m.real ||
                           (path.rfind(m.real, 0) == 0 && path.size() > m.real.size() &&
                            (m.real.back() == '/' || path[m.real.size()] == '/'));
        if (under && (!best || m.real.size() > best->real.size())) best = &m;
    }
    std::u16string rest = utf8_to_utf16(best ? path.substr(best->real.size()) : path);
    std::replace(rest.begin(), rest.end(), u'/', u'\\');
    if (!best) return rest;
    // A real directory that ends in a slash takes the separator with it when the prefix is cut
    // off, so it is put back here.
    if (!rest.empty() && rest[0] != u'\\') rest.insert(rest.begin(), u'\\');
    return best->windows + rest;
}

// Returns a view into the argument, which must outlive it. Only backslashes separate, and a path
// ending in one gives an empty name.
std::u16string_view last_name(std::u16string_view path) {
    const auto slash = path.find_last_of(u'\\');
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

namespace {

bool wildcard(std::u16string_view p, std::u16string_view n) {
    // Iterative star matching with one backtrack point.
    std::size_t pi = 0, ni = 0, star = std::u16string_view::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == u'?' || to_upper(p[pi]) == to_upper(n[ni]))) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == u'*') {
            star = pi++;
            mark = ni;
        } else if (star != std::u16string_view::npos) {
            // On a mismatch the latest star takes one more character and matching resumes just
            // after it. For "a*c" against "abcc", the star first takes "b", then "bc", and the
            // final "c" matches. Earlier stars need no revisiting, since the latest one can absorb
            // whatever they could.
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*') ++pi;
    return pi == p.size();
}

}  // namespace

// The second attempt drops the ".*" for names without a dot: "*.*" against "README" fails at
// first, then succeeds as "*".
bool matches_pattern(std::u16string_view pattern, std::u16string_view name) {
    if (wildcard(pattern, name)) return true;
    // "name.*" also matches a name without an extension, "*.*" everything.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
        name.find(u'.') == std::u16string_view::npos)
        return wildcard(pattern.substr(0, pattern.size() - 2), name);
    return false;
}

}  // namespace win32
