// Folder searches over real directories and routed volumes alike: the
// backend lists, the front orders and filters, so the order is the same
// everywhere.

#include "win32/find.h"

#include <dirent.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "front.h"
#include "local_file.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Collects the whole result of a search up front and hands it out one entry at a time.
// FindFirstFileW resolves the pattern, looks up one real name or lists a folder, filters the
// entries and keeps them in a Search behind a handle. FindNextFileW reads from that list alone, so
// later changes in the folder do not show in a running search. The mutex keeps threads that share
// a handle from taking the same entry.
class Search : public HandleObject {
public:
    explicit Search(std::vector<FileEntry> entries) : entries_(std::move(entries)) {}

    bool next(WIN32_FIND_DATAW& data) {
        std::lock_guard lock(mutex_);
        if (next_ == entries_.size()) return false;
        const FileEntry& e = entries_[next_++];
        // Clears the fields not set below, so nothing from an earlier entry stays in the caller's
        // structure.
        data = WIN32_FIND_DATAW{};
        data.dwFileAttributes = e.attributes;
        data.ftCreationTime = e.creation;
        data.ftLastAccessTime = e.last_access;
        data.ftLastWriteTime = e.last_write;
        // The 64-bit size goes out in halves: 4294967301 bytes give a high part of 1 and a low
        // part of 5.
        data.nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
        data.nFileSizeLow = static_cast<DWORD>(e.size);
        copy_text(data.cFileName, MAX_PATH, std::u16string_view(e.name));
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<FileEntry> entries_;
    std::size_t next_ = 0;
};

// "/a/b" gives "/a". For "/a" the part before the slash would be empty, so the root is returned
// instead.
std::string parent_of(const std::string& local) {
    const auto slash = local.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : local.substr(0, slash);
}

DWORD list_local(const std::string& folder, std::vector<FileEntry>& entries) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : error_from_errno(errno);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        FileEntry facts;
        // A nonzero result is an error, for example when the entry was deleted after readdir
        // returned it; the entry is skipped and the listing goes on.
        if (query_local(folder + (folder == "/" ? "" : "/") + name, facts)) continue;
        facts.name = utf8_to_utf16(name);
        // cFileName has room for MAX_PATH units with the terminator, so a longer name is left out
        // rather than cut to a name that does not exist.
        if (facts.name.size() < MAX_PATH) entries.push_back(std::move(facts));
    }
    ::closedir(d);
    return ERROR_SUCCESS;
}

// Both entries carry the facts of the folder itself. They are put in front after sorting, so the
// order of the other names does not move them.
void add_dot_entries(std::vector<FileEntry>& entries, const FileEntry& folder) {
    FileEntry dot = folder;
    dot.name = u".";
    FileEntry dotdot = folder;
    dotdot.name = u"..";
    entries.insert(entries.begin(), {dot, dotdot});
}

void order(std::vector<FileEntry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
        const int c = compare_ordinal_ignore_case(a.name, b.name);
        // Names that differ just in case compare as equal at first; the exact comparison then
        // settles their order, whatever order the folder was read in.
        return c != 0 ? c < 0 : a.name < b.name;
    });
}

bool has_wildcards(std::u16string_view name) {
    return name.find_first_of(u"*?") != std::u16string_view::npos;
}

// Lists the folder that holds the pattern, "." and ".." included when the
// pattern can match them (`dots`); a pattern without them or wildcards only
// needs the entries its name may match.
DWORD list_folder(const ResolvedPath& path, bool dots, std::vector<FileEntry>& entries) {
    if (path.route == PathRoute::local) {
        const std::string folder = parent_of(path.local);
        if (const DWORD e = list_local(folder, entries)) return e;
        order(entries);
        FileEntry self;
        // The root gets no dot entries, and if the folder cannot be queried they are left out
        // without failing the search.
        if (dots && folder != "/" && query_local(folder, self) == ERROR_SUCCESS) add_dot_entries(entries, self);
        return ERROR_SUCCESS;
    }
    DWORD error = ERROR_SUCCESS;
    const auto route = route_of(path, error);
    if (!route) return error;
    const std::u16string_view name = last_name(path.windows);
    std::u16string folder = path.windows.substr(0, path.windows.size() - name.size());
    const bool root = folder.size() >= 2 && folder[folder.size() - 2] == u':';
    if (!root && folder.size() > 1) folder.pop_back();
    if (const DWORD e = dots ? route->list(folder, entries) : route->find(folder, name, entries)) return e;
    order(entries);
    FileEntry self;
    if (dots && !root && route->query(folder, self) == ERROR_SUCCESS) add_dot_entries(entries, self);
    return ERROR_SUCCESS;
}


// A plain name on a real directory is looked up itself, not found among its
// parent's entries: a mapped folder's Windows name differs from its real one.
DWORD find_one_local(const ResolvedPath& path, std::vector<FileEntry>& entries) {
    FileEntry facts;
    if (const DWORD e = query_local(path.local, facts))
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? missing_error(path) : e;
    const std::u16string real = utf8_to_utf16(path.local.substr(path.local.find_last_of('/') + 1));
    const std::u16string_view wanted = last_name(path.windows);
    // The spelling on disk is used when it differs just in case. If C:\Vx is mapped to a folder
    // called install, the names differ altogether, so the one asked for is given back.
    facts.name = equals_ignore_case(real, wanted) ? real : std::u16string(wanted);
    entries.push_back(std::move(facts));
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace win32

using namespace win32;

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    ResolvedPath path;
    if (const DWORD e = resolve_name(pattern, path, PathUse::pattern))
        return SetLastError(e), INVALID_HANDLE_VALUE;
    if (!data) return SetLastError(ERROR_NOACCESS), INVALID_HANDLE_VALUE;
    if (path.trailing_separator) return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    std::vector<FileEntry> entries;
    const std::u16string_view wanted = last_name(path.windows);
    const bool single = path.route == PathRoute::local && !has_wildcards(wanted) && wanted != u"." &&
                        wanted != u"..";
    // A plain name matches no "." or "..": on a volume the folder is then
    // not asked about itself (a request to the kernel the more).
    const bool dots = has_wildcards(wanted) || wanted == u"." || wanted == u"..";
    const DWORD listed = single ? find_one_local(path, entries) : list_folder(path, dots, entries);
    if (listed) return SetLastError(listed), INVALID_HANDLE_VALUE;
    // list_local returns entries without looking at the pattern, so this is where names that do
    // not match are dropped.
    std::erase_if(entries, [&](const FileEntry& e) { return !matches_pattern(wanted, e.name); });
    // A Search is therefore created with at least one entry, and the first next below cannot come
    // back empty.
    if (entries.empty()) return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    auto search = std::make_shared<Search>(std::move(entries));
    search->next(*data);
    SetLastError(ERROR_SUCCESS);
    return insert_handle(std::move(search));
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
    const auto search = lookup_handle_as<Search>(handle);
    if (!search) return fail(ERROR_INVALID_HANDLE);
    if (!data) return fail(ERROR_NOACCESS);
    return search->next(*data) ? TRUE : fail(ERROR_NO_MORE_FILES);
}

BOOL FindClose(HANDLE handle) {
    // Checks the kind as well as the value, so that a file's handle passed here by mistake is
    // refused and stays open.
    if (!lookup_handle_as<Search>(handle)) return fail(ERROR_INVALID_HANDLE);
    return CloseHandle(handle);
}
