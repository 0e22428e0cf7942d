// The wipe: chunks of 32 sectors from an aligned buffer, five patterns per
// chunk before moving on.

#include "core/wipe_file.h"

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "core/module_files.h"
#include "util/trace_scope.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/time.h"

namespace vxalg {
namespace {

constexpr DWORD kSectorsPerChunk = 32;
constexpr std::size_t kPageBytes = 4096;
constexpr int kNoisePass = 3;
// Indexed by pass number. The fourth entry only holds the place of the noise pass, and the last
// pass leaves zeros.
constexpr BYTE kPatterns[] = {0xFF, 0x55, 0xAA, 0 /* noise */, 0x00};

struct FreeDeleter {
    void operator()(BYTE* p) const noexcept { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<BYTE, FreeDeleter>;

// Closes the handle on the early returns too.
struct FileCloser {
    HANDLE file;
    ~FileCloser() { CloseHandle(file); }
};

AlignedBuffer aligned_buffer(std::size_t bytes) {
    // aligned_alloc wants a size that is a multiple of the alignment: 5000 becomes 8192, while
    // 16384 stays. Unbuffered writes in turn need an aligned buffer.
    const std::size_t rounded = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
    return AlignedBuffer(static_cast<BYTE*>(std::aligned_alloc(kPageBytes, rounded)));
}

// The noise pass needs no secrecy, only bytes that are not a fixed pattern;
// a generator of its own leaves the C library's one to the process.
void fill(BYTE* buffer, DWORD bytes, int pass, std::minstd_rand& noise) {
    for (DWORD i = 0; i < bytes; ++i) {
        buffer[i] = pass == kNoisePass ? static_cast<BYTE>(noise()) : kPatterns[pass];
    }
}

bool write_at(HANDLE file, const BYTE* buffer, DWORD bytes, ULONGLONG offset) {
    // The offset travels with each write, so all five passes hit the same place without moving a
    // file pointer. A short write counts as a failure.
    OVERLAPPED at{};
    at.u.s.Offset = static_cast<DWORD>(offset);
    at.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    return WriteFile(file, buffer, bytes, &written, &at) && written == bytes;
}

bool write_passes(HANDLE file, BYTE* buffer, ULONGLONG total, DWORD chunk) {
    std::minstd_rand noise(GetTickCount());
    for (ULONGLONG offset = 0; offset < total; offset += chunk) {
        // Total and chunk are both multiples of the sector, so the shorter last piece is one too,
        // as unbuffered writes require.
        const DWORD bytes = static_cast<DWORD>(std::min<ULONGLONG>(chunk, total - offset));
        for (int pass = 0; pass < int(sizeof kPatterns); ++pass) {
            fill(buffer, bytes, pass, noise);
            if (!write_at(file, buffer, bytes, offset)) return false;
        }
    }
    return true;
}

}  // namespace

bool wipe_file(std::u16string_view path) {
    VXLX_trace_scope scope("wipe_file");
    const std::u16string name(path);
    const DWORD sector = sector_size_of(path);
    const DWORD chunk = sector * kSectorsPerChunk;
    bool written = false;
    {
        // Write-through and no buffering send each pass towards the disk instead of letting the
        // cache merge five passes into the last.
        const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            scope.print("cannot open the file: error %u", GetLastError());
            return false;
        }
        FileCloser closer{file};
        const AlignedBuffer buffer = aligned_buffer(chunk);
        LARGE_INTEGER size{};
        if (!buffer || !GetFileSizeEx(file, &size)) {
            scope.print("no buffer or no file size");
            return false;
        }
        // Rounds to whole sectors with at least one written: with 512-byte sectors, 1000 bytes
        // give 1024, 512 also give 1024, and an empty file gives 512.
        const ULONGLONG total = (ULONGLONG(size.QuadPart) / sector + 1) * sector;
        written = write_passes(file, buffer.get(), total, chunk);
        if (!written) scope.print("a write failed: error %u", GetLastError());
    }
    // The block above has closed the handle by now, so it cannot hold up the delete. The delete is
    // tried even after a failed write, but the result is true only when both worked.
    const bool deleted = DeleteFileW(name.c_str()) != FALSE;
    if (!deleted) scope.print("cannot delete the file: error %u", GetLastError());
    return written && deleted;
}

}  // namespace vxalg
