// Module files of the token and reader managers: listing, the host's
// verification request and the piecewise copy to a target installation.

#include "env/module_files.h"

#include <algorithm>
#include <array>

#include "vxlx/error.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/find.h"
#include "win32/handles.h"
#include "win32/text.h"

namespace {

// Lists module files, fills the host's verification request and copies a file through one buffer
// of this many bytes. Small holder classes own the search and file handles, so a throw in the
// middle of a copy still closes them. Copy failures are thrown with the codes the caller passes
// in, which lets different managers share the same steps.
constexpr DWORD copy_piece = 16384;

class FindHandle {
public:
    explicit FindHandle(HANDLE handle) : handle_(handle) {}
    ~FindHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
    }
    // A second holder of the same handle would close it twice.
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() {
        if (open()) CloseHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool open() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

private:
    HANDLE handle_;
};

// Copies exactly `size` bytes: 32891 go as 16384, 16384 and 123, while 0 makes no call at all.
void copy_pieces(HANDLE from, HANDLE to, ULONGLONG size, const VXLX_copy_codes& codes) {
    std::array<BYTE, copy_piece> piece;
    while (size > 0) {
        const DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(size, copy_piece));
        DWORD read = 0;
        // A short read is an error too, as when the source shrinks after its size was taken.
        if (!ReadFile(from, piece.data(), want, &read, nullptr) || read != want)
            VXLX_throw(codes.read);
        DWORD written = 0;
        if (!WriteFile(to, piece.data(), want, &written, nullptr) || written != want)
            VXLX_throw(codes.write);
        size -= want;
    }
}

}  // namespace

std::vector<std::u16string> list_module_files(const std::u16string& folder,
                                              const char16_t* pattern) {
    std::vector<std::u16string> paths;
    WIN32_FIND_DATAW found{};
    const FindHandle search(FindFirstFileW((folder + u"\\" + pattern).c_str(), &found));
    if (search.get() == INVALID_HANDLE_VALUE) return paths;
    do {
        // In a do-while loop, continue goes on to the condition, so the search still moves to the
        // next entry.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        paths.push_back(folder + u"\\" +
                        std::u16string(found.cFileName, win32::text_length(found.cFileName, MAX_PATH)));
    } while (FindNextFileW(search.get(), &found));
    return paths;
}

bool make_verify_request(const std::u16string& path, VXLX_verify_request& request) {
    // Equal length is refused as well, since the terminating NUL needs the last place.
    if (path.empty() || path.size() >= VXLX_PATH_CHARS) return false;
    return win32::copy_text(request.path, VXLX_PATH_CHARS, path);
}

void make_module_target_folder(const std::u16string& folder) {
    CreateDirectoryW(folder.c_str(), nullptr);
}

void copy_module_file_with(const WCHAR* source, const WCHAR* destination,
                           const VXLX_copy_codes& codes) {
    if (!source || !destination) VXLX_throw(codes.open_source);
    // The source is opened first because CREATE_ALWAYS empties an existing destination; a missing
    // source thus leaves the old file as it was.
    const FileHandle from(CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!from.open()) VXLX_throw(codes.open_source);
    const FileHandle to(CreateFileW(destination, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!to.open()) VXLX_throw(codes.write);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(from.get(), &size) || size.QuadPart < 0) VXLX_throw(codes.read);
    copy_pieces(from.get(), to.get(), static_cast<ULONGLONG>(size.QuadPart), codes);
}
