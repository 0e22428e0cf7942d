// Mirroring the installation's pre-boot files into the VXFS volume, where
// the pre-boot side reads them, and the two small path helpers beside it.
// The VXFS keeps BootCode.ini of its own: the mirror never deletes it.

#include "manager/client_manager.h"

#include <algorithm>
#include <cstring>

#include "util/trace_scope.h"
#include "vxlx/client_manager_records.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

// Brings a target folder tree in line with a source tree, in one direction: missing or outdated
// files are copied over, and files the source lacks are deleted. The list run works out both
// roots, then sync_vxfs_folder and mirror_entry call each other down the tree. Each folder is
// cleared of extras after its copies are done. A failed copy or delete is traced and the run goes
// on with the next entry.
constexpr WCHAR kAllFiles[] = u"*.*";
constexpr WCHAR kBootCodeIni[] = u"BOOTCODE.INI";

using win32::text_length;

bool is_dot_entry(const WCHAR* name) {
    return (name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

bool is_folder(const WIN32_FIND_DATAW& data) {
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Folds just the ASCII letters, so "bootcode.ini" equals "BOOTCODE.INI" while other characters
// have to match exactly. The shorter name ends the loop, since its NUL differs from the other's
// letter.
bool same_name_ignoring_case(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        WCHAR x = *a, y = *b;
        if (x >= u'a' && x <= u'z') x = static_cast<WCHAR>(x - u'a' + u'A');
        if (y >= u'a' && y <= u'z') y = static_cast<WCHAR>(y - u'a' + u'A');
        if (x != y) return false;
        if (x == 0) return true;
    }
}

std::uint64_t ticks(const FILETIME& time) {
    // Joins the halves so that times compare as plain numbers: high 1, low 0 is 4294967296, just
    // above high 0, low 0xFFFFFFFF.
    return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// A search handle closed on every way out.
class Search {
public:
    // The search already puts its first match into data, so callers check found() and then loop
    // with do-while; calling next() first would lose that entry.
    Search(const WCHAR* pattern, WIN32_FIND_DATAW& data) : handle_(FindFirstFileW(pattern, &data)) {}
    ~Search() {
        if (found()) FindClose(handle_);
    }
    // A copy would close the same handle a second time.
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    bool found() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    bool next(WIN32_FIND_DATAW& data) { return FindNextFileW(handle_, &data) != FALSE; }

private:
    HANDLE handle_;
};

}  // namespace

bool VXLX_client_manager::append_path(WCHAR* path, const WCHAR* tail) noexcept {
    const std::size_t head = text_length(path, VXLX_PATH_CHARS);
    const std::size_t more = text_length(tail, VXLX_PATH_CHARS);
    // The strict bound keeps a place for the NUL: with room for 260, a total of 259 fits and 260
    // does not. On refusal path is left as it was.
    if (head + more >= VXLX_PATH_CHARS) return false;
    std::memcpy(path + head, tail, more * sizeof(WCHAR));
    path[head + more] = 0;
    return true;
}

// "<folder>\<name>" into `path`; false (traced) when it does not fit, so
// that no cut path ever names another file.
bool VXLX_client_manager::join_path(const WCHAR* folder, const WCHAR* name, WCHAR* path) noexcept {
    path[0] = 0;
    if (append_path(path, folder) && append_path(path, u"\\") && append_path(path, name)) {
        return true;
    }
    trace_error(ERROR_FILENAME_EXCED_RANGE);
    // An earlier append may have left the folder alone in path, which a caller could take for a
    // valid result.
    path[0] = 0;
    return false;
}

void VXLX_client_manager::sync_vxfs_files() {
    VXLX_trace_scope scope("VXLX_client_manager::sync_vxfs_files");
    WCHAR root[VXLX_PATH_CHARS] = {};
    get_vxfs_root_unchecked(root);
    sync_vxfs_files(root);
}

void VXLX_client_manager::sync_vxfs_files(const WCHAR* root) {
    WCHAR module[VXLX_PATH_CHARS] = {};
    host_.get_module_dir(module);
    // Ends the buffer whatever the host wrote, since join_path relies on a terminated string.
    module[VXLX_PATH_CHARS - 1] = 0;
    for (const VXLX_vxfs_sync_entry& entry : VXLX_vxfs_sync_list) {
        WCHAR source[VXLX_PATH_CHARS] = {};
        WCHAR target[VXLX_PATH_CHARS] = {};
        if (!join_path(module, entry.folder, source) || !join_path(root, entry.folder, target)) {
            continue;
        }
        sync_vxfs_folder(source, target, entry.pattern);
    }
}

void VXLX_client_manager::sync_vxfs_folder(const WCHAR* source, const WCHAR* target,
                                           const WCHAR* pattern) {
    WCHAR search[VXLX_PATH_CHARS] = {};
    if (!join_path(source, pattern, search)) return;
    WIN32_FIND_DATAW data{};
    Search matches(search, data);
    // Leaves before the target is created or cleaned. Otherwise a missing source folder would
    // count as one without files, and the cleanup would empty the target.
    if (!matches.found()) return;
    // An existing target is the normal case on later runs. Other failures are traced, and the
    // entries are still tried.
    if (!CreateDirectoryW(target, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        trace_error(GetLastError());
    }
    do {
        if (!is_dot_entry(data.cFileName)) mirror_entry(source, target, pattern, data);
    } while (matches.next(data));
    delete_vxfs_extras(source, target);
}

void VXLX_client_manager::mirror_entry(const WCHAR* source, const WCHAR* target,
                                       const WCHAR* pattern,
                                       const WIN32_FIND_DATAW& found) noexcept {
    WCHAR from[VXLX_PATH_CHARS] = {};
    WCHAR to[VXLX_PATH_CHARS] = {};
    if (!join_path(source, found.cFileName, from) || !join_path(target, found.cFileName, to)) {
        return;
    }
    if (is_folder(found)) {
        // This method is noexcept, so a VXLX_error from the subfolder must end here; the entries
        // beside it still get their turn.
        try {
            // The same pattern applies further down, and a folder gets here only if its own name
            // matched: "*.DLM" does not enter "Data".
            sync_vxfs_folder(from, to, pattern);
        } catch (const VXLX_error& error) {
            trace_error(error.code());
        }
        return;
    }
    WIN32_FIND_DATAW existing{};
    const bool present = find_file_data(to, existing);
    // Equal times count as current, because CopyFileW keeps the source's write time and a second
    // run would otherwise copy everything again. A different size forces the copy even when the
    // target is newer.
    if (present && existing.nFileSizeLow == found.nFileSizeLow &&
        ticks(found.ftLastWriteTime) <= ticks(existing.ftLastWriteTime)) {
        return;
    }
    host_.trace_w(0, u"Updating VXFS file \"%s\"\n", found.cFileName);
    if (!CopyFileW(from, to, FALSE)) {
        trace_error(GetLastError());
        return;
    }
    // CopyFileW also carries over attributes; a read-only target would block the next overwrite or
    // delete.
    if (!SetFileAttributesW(to, FILE_ATTRIBUTE_NORMAL)) trace_error(GetLastError());
}

void VXLX_client_manager::delete_vxfs_extras(const WCHAR* source, const WCHAR* target) noexcept {
    WCHAR search[VXLX_PATH_CHARS] = {};
    if (!join_path(target, kAllFiles, search)) return;
    WIN32_FIND_DATAW data{};
    Search entries(search, data);
    if (!entries.found()) return;
    do {
        // Folders stay even when the source has none of that name.
        if (is_dot_entry(data.cFileName) || is_folder(data)) continue;
        if (same_name_ignoring_case(data.cFileName, kBootCodeIni)) continue;
        WCHAR in_source[VXLX_PATH_CHARS] = {};
        WCHAR victim[VXLX_PATH_CHARS] = {};
        // A name that cannot be looked up in the source is kept, not treated as an extra.
        if (!join_path(source, data.cFileName, in_source) ||
            !join_path(target, data.cFileName, victim)) {
            continue;
        }
        WIN32_FIND_DATAW kept{};
        // Asks by name and not by pattern, so a file the pattern leaves out is kept as long as the
        // source has it.
        if (find_file_data(in_source, kept)) continue;
        host_.trace_w(0, u"Deleting VXFS file \"%s\"\n", data.cFileName);
        if (!DeleteFileW(victim)) trace_error(GetLastError());
    } while (entries.next(data));
}

bool find_file_data(const WCHAR* path, WIN32_FIND_DATAW& data) {
    // Cleared first, so a false result leaves zeros. Folder matches stay in the local found and do
    // not reach the caller.
    std::memset(&data, 0, sizeof data);
    WIN32_FIND_DATAW found{};
    Search search(path, found);
    if (!search.found()) return false;
    do {
        if (!is_folder(found)) {
            data = found;
            return true;
        }
    } while (search.next(found));
    return false;
}

void module_dir(WCHAR* buffer, DWORD capacity) {
    if (buffer == nullptr || capacity == 0) return;
    buffer[0] = 0;
    const DWORD length = GetModuleFileNameW(nullptr, buffer, capacity);
    // A path that is too long makes the call return the full capacity, so the index is capped:
    // capacity 4 ends the text at index 3. A failed call returns 0 and leaves an empty string.
    const std::size_t n = std::min<std::size_t>(length, capacity - 1);
    buffer[n] = 0;
    // Walks back to the last backslash: "C:\App\x.exe" is cut at index 6 to "C:\App". Text without
    // a backslash stays whole.
    for (std::size_t i = n; i-- > 0;) {
        if (buffer[i] == u'\\') {
            buffer[i] = 0;
            return;
        }
    }
}
