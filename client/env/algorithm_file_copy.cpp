// The piecewise copy of an algorithm module file.

#include "env/algorithm_file_copy.h"

#include <algorithm>
#include <vector>

#include "env/algorithm_module.h"
#include "vxlx/error.h"
#include "win32/files.h"
#include "win32/handles.h"

namespace {

// Copies one file onto another through two Win32 handles, piece by piece, with one error code for
// any failure. The copy function opens the source before it creates the target, so a missing
// source leaves an existing target untouched. It then passes both handles and the source's size to
// the piece loop. The handle wrapper throws from its constructor on a bad handle and closes a good
// one on scope exit.
class OpenFile {
public:
    explicit OpenFile(HANDLE handle) : handle_(handle) {
        if (handle_ == INVALID_HANDLE_VALUE || !handle_) VXLX_throw(VXLX_ERROR_ALGORITHM_COPY);
    }
    ~OpenFile() { CloseHandle(handle_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

void copy_pieces(HANDLE from, HANDLE to, ULONGLONG size) {
    std::vector<BYTE> piece(VXLX_ALGORITHM_COPY_PIECE);
    // A size of 150000 goes as 65536, 65536 and 18928 bytes; a size of 0 skips the loop and leaves
    // an empty target.
    while (size > 0) {
        const DWORD want =
            static_cast<DWORD>(std::min<ULONGLONG>(size, VXLX_ALGORITHM_COPY_PIECE));
        DWORD read = 0;
        if (!ReadFile(from, piece.data(), want, &read, nullptr) || read != want)
            VXLX_throw(VXLX_ERROR_ALGORITHM_COPY);
        DWORD written = 0;
        if (!WriteFile(to, piece.data(), want, &written, nullptr) || written != want)
            VXLX_throw(VXLX_ERROR_ALGORITHM_COPY);
        size -= want;
    }
}

}  // namespace

void copy_algorithm_file(const WCHAR* source, const WCHAR* target) {
    if (!source || !target) VXLX_throw(VXLX_ERROR_ALGORITHM_COPY);
    const OpenFile from(CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    const OpenFile to(CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(from.get(), &size) || size.QuadPart < 0)
        VXLX_throw(VXLX_ERROR_ALGORITHM_COPY);
    copy_pieces(from.get(), to.get(), static_cast<ULONGLONG>(size.QuadPart));
}
