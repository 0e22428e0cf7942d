// The store's file-system helpers: what a path names (folder or file), and
// removal that overwrites every file with zeros before deleting it, because
// object folders hold keys.

#include "vxlx/datastore.h"

#include "datastore/file_handle.h"
#include "util/directory.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/find.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr DWORD wipe_piece = 1024;

// Works from the start of a freshly opened file and keeps its size. A file of 2500 bytes takes
// pieces of 1024, 1024 and 452; an empty one succeeds without a write.
bool overwrite_with_zeros(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) return false;
    static const std::uint8_t zeros[wipe_piece] = {};
    for (std::uint64_t left = std::uint64_t(size.QuadPart); left != 0;) {
        const DWORD piece = DWORD(std::min<std::uint64_t>(left, wipe_piece));
        DWORD written = 0;
        // A short write counts as failure, since part of the old content would remain.
        if (!WriteFile(file, zeros, piece, &written, nullptr) || written != piece) return false;
        if (!FlushFileBuffers(file)) return false;
        left -= piece;
    }
    return true;
}

bool is_dot_entry(const WCHAR* name) {
    const std::u16string_view view(name);
    return view == u"." || view == u"..";
}

}  // namespace

bool VXLX_datastore::folder_exists(const WCHAR* path) {
    return directory_exists(path);
}

bool VXLX_datastore::file_exists(const WCHAR* path) {
    return ::file_exists(path);
}

bool VXLX_datastore::wipe_file(const WCHAR* path) {
    if (path == nullptr) return false;
    {
        // Share mode 0 makes the open fail while another handle has the file open, so nobody can
        // read or write it during the overwrite.
        datastore::FileHandle file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_WRITE_THROUGH, nullptr));
        // On failure the file is kept, not deleted with its content still on the disk. The inner
        // block closes the handle before DeleteFileW, which would otherwise meet a sharing
        // violation.
        if (!file.valid() || !overwrite_with_zeros(file.get())) return false;
    }
    return DeleteFileW(path) != FALSE;
}

// Works depth first, as RemoveDirectoryW takes only an empty folder. The first failure stops the
// walk and leaves the remaining entries in place.
bool VXLX_datastore::remove_tree(const WCHAR* folder) {
    if (folder == nullptr) return false;
    const std::u16string base(folder);
    WIN32_FIND_DATAW data;
    datastore::SearchHandle search(FindFirstFileW((base + u"\\*").c_str(), &data));
    if (search.valid()) {
        do {
            // Following these entries would send the recursion back into this folder or up into
            // its parent.
            if (is_dot_entry(data.cFileName)) continue;
            const std::u16string path = base + u"\\" + data.cFileName;
            const bool removed = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                                     ? remove_tree(path.c_str())
                                     : wipe_file(path.c_str());
            if (!removed) return false;
        } while (FindNextFileW(search.get(), &data));
    }
    // An open search keeps a handle on the folder, which would hinder its removal. If the search
    // never started, RemoveDirectoryW alone decides the result.
    search.reset();
    return RemoveDirectoryW(folder) != FALSE;
}
