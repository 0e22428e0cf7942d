// Last error, errno mapping and the fixed message table.

#include "win32/errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "win32/text.h"

namespace {

// Keeps the calling thread's last error, translates errno values into Windows codes and turns
// codes into English text. Failing calls go through fail or fail_errno, which store the code and
// return FALSE in one step. The code is thread-local, so threads do not disturb each other's, and
// it stays until something sets it again; success does not clear it by itself.
thread_local DWORD last_error = 0;

struct Message {
    DWORD code;
    const char16_t* text;
};

// Texts callers show to people or write into traces; kept stable on purpose.
constexpr Message kMessages[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough memory resources are available to process this command."},
    {13, u"The data is invalid."},
    {14, u"Not enough memory resources are available to complete this operation."},
    {15, u"The system cannot find the drive specified."},
    {17, u"The system cannot move the file to a different disk drive."},
    {18, u"There are no more files."},
    {19, u"The media is write protected."},
    {21, u"The device is not ready."},
    {23, u"Data error (cyclic redundancy check)."},
    {29, u"The system cannot write to the specified device."},
    {30, u"The system cannot read from the specified device."},
    {31, u"A device attached to the system is not functioning."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {33, u"The process cannot access the file because another process has locked a portion "
         u"of the file."},
    {38, u"Reached the end of the file."},
    {39, u"The disk is full."},
    {50, u"The request is not supported."},
    {53, u"The network path was not found."},
    {80, u"The file exists."},
    {82, u"The directory or file cannot be created."},
    {87, u"The parameter is incorrect."},
    {109, u"The pipe has been ended."},
    {110, u"The system cannot open the device or file specified."},
    {112, u"There is not enough space on the disk."},
    {120, u"This function is not supported on this system."},
    {121, u"The semaphore timeout period has expired."},
    {122, u"The data area passed to a system call is too small."},
    {123, u"The filename, directory name, or volume label syntax is incorrect."},
    {126, u"The specified module could not be found."},
    {127, u"The specified procedure could not be found."},
    {145, u"The directory is not empty."},
    {161, u"The specified path is invalid."},
    {170, u"The requested resource is in use."},
    {183, u"Cannot create a file when that file already exists."},
    {193, u"The module is not a valid application."},
    {203, u"The system could not find the environment option that was entered."},
    {206, u"The filename or extension is too long."},
    {223, u"The file size exceeds the limit allowed and cannot be saved."},
    {231, u"All pipe instances are busy."},
    {232, u"The pipe is being closed."},
    {233, u"No process is on the other end of the pipe."},
    {234, u"More data is available."},
    {258, u"The wait operation timed out."},
    {259, u"No more data is available."},
    {267, u"The directory name is invalid."},
    {995, u"The I/O operation has been aborted."},
    {997, u"Overlapped I/O operation is in progress."},
    {998, u"Invalid access to memory location."},
    {1060, u"The specified service does not exist as an installed service."},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1114, u"A dynamic link library (DLL) initialization routine failed."},
    {1168, u"Element not found."},
    {1314, u"A required privilege is not held by the client."},
    {1460, u"This operation returned because the timeout period expired."},
};

// Linear search by code; null means the table has no entry. The text returned is a literal, so it
// stays valid for the whole run.
const char16_t* message_text(DWORD code) {
    for (const Message& m : kMessages)
        if (m.code == code) return m.text;
    return nullptr;
}

}  // namespace

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD error) { last_error = error; }

// Returns the length without the terminator, or 0 on failure. A failure replaces the last error,
// so a caller describing its own error should have read that code beforehand. The language, the
// inserts and the message source are ignored.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD message_id, DWORD, LPWSTR buffer, DWORD size,
                     std::va_list*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) return win32::fail(ERROR_INVALID_PARAMETER);
    const char16_t* text = message_text(message_id);
    if (!text) return win32::fail(ERROR_MR_MID_NOT_FOUND);
    const std::u16string full = std::u16string(text) + u"\r\n";
    // In this mode `buffer` is really the address of a pointer that receives the new block, and
    // `size` is not consulted. The caller owns the block and frees it with LocalFree.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        auto* block = static_cast<WCHAR*>(std::malloc((full.size() + 1) * sizeof(WCHAR)));
        if (!block) return win32::fail(ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(block, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
        *reinterpret_cast<WCHAR**>(buffer) = block;
        return static_cast<DWORD>(full.size());
    }
    // Equality fails too, because the terminator needs a place: code 5 gives 17 characters plus CR
    // LF, 19 in all, so a `size` of 19 is refused and 20 is enough.
    if (full.size() >= size) return win32::fail(ERROR_INSUFFICIENT_BUFFER);
    win32::copy_text(buffer, size, std::u16string_view(full));
    return static_cast<DWORD>(full.size());
}

// Must stay paired with the malloc in FormatMessageW. A null block is harmless, and the result is
// null every time.
void* LocalFree(void* block) {
    std::free(block);
    return nullptr;
}

namespace win32 {

// Several errno values share one Windows code, so the mapping cannot be reversed. Values not
// listed become ERROR_GEN_FAILURE, so an unknown failure is never reported as success.
DWORD error_from_errno(int e) {
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    // Linux gives EISDIR when a directory is opened for writing; Windows answers access denied
    // when a directory is opened as a plain file.
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    // On Linux EAGAIN equals EWOULDBLOCK, which a non-blocking flock returns when another holder
    // has the lock.
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EIO: return ERROR_GEN_FAILURE;
    case ESPIPE: return ERROR_SEEK;
    case EPIPE: return ERROR_NO_DATA;
    case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENOSYS:
    // ENOTSUP and EOPNOTSUPP are the same number on Linux, so this label covers both, and adding
    // the other would be a duplicate case.
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    default: return ERROR_GEN_FAILURE;
    }
}

// Call it directly after the failed system call, since any library call in between may change
// errno. With errno 0 it still returns FALSE, but the last error becomes ERROR_SUCCESS.
BOOL fail_errno() { return fail(error_from_errno(errno)); }

// The FALSE result lets callers write `return fail(...)`; in functions returning a DWORD count it
// becomes 0, their failure value.
BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace win32
