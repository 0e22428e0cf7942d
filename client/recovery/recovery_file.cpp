// The recovery file writer shared by the domain service and the console.

#include "vxlx/recovery_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/secure.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/security.h"

namespace vxlx {
namespace {

// Writes a machine key and a recovery key as one fixed-size record to a file on a chosen drive,
// without losing a recovery file already there. The path is probed first; if the name is taken,
// the earlier file is copied to a numbered backup and then deleted. Only after that may the writer
// open the path, since opening it replaces whatever is there. A writer destroyed before a complete
// write deletes its file. Failures are thrown as one error code, with the system's own error going
// to the trace.
[[noreturn]] void fail() { VXLX_throw(VXLX_ERROR_RECOVERY_FILE); }

std::u16string backup_name(const WCHAR* path, DWORD number) {
    char digits[16];
    // At least three digits, so number 7 on a file named X gives X.007. A dot, ten digits at most
    // and the terminator fit well within 16.
    std::snprintf(digits, sizeof digits, ".%03u", static_cast<unsigned>(number));
    std::u16string name(path);
    for (const char* c = digits; *c != '\0'; ++c) name.push_back(static_cast<char16_t>(*c));
    return name;
}

// Key material is for the administrator who made it: on a real directory
// the new file is its owner's alone from the moment it exists.
class OwnerOnly {
public:
    OwnerOnly() {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
                u"D:(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, &descriptor_, nullptr))
            descriptor_ = nullptr;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~OwnerOnly() {
        // The conversion allocates the descriptor with LocalAlloc, so it is freed with LocalFree.
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    // A copy would free the same descriptor twice.
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// Cleansed whatever way the write ends.
struct RecordImage {
    VXLX_recovery_file_record record{};
    RecordImage() = default;
    // Copies are barred so that the keys do not end up in a second image by accident.
    RecordImage(const RecordImage&) = delete;
    RecordImage& operator=(const RecordImage&) = delete;
    ~RecordImage() { secure_zero(&record, sizeof record); }
};

}  // namespace

// Letters of either case are accepted and kept as given: u'e' leads to a path that begins with
// e:\.
std::u16string recovery_file_path(WCHAR drive_letter) {
    const bool letter = (drive_letter >= u'A' && drive_letter <= u'Z') ||
                        (drive_letter >= u'a' && drive_letter <= u'z');
    if (!letter) fail();
    std::u16string path;
    path.push_back(drive_letter);
    path += u":\\";
    path += VXLX_RECOVERY_FILE_NAME;
    return path;
}

// Tries the name by creating the file and removing it again, which also shows whether the folder
// accepts new files. CREATE_NEW fails on an existing file and leaves it untouched. The result is a
// system error code, with ERROR_SUCCESS for a name that was free.
DWORD probe_recovery_file(const WCHAR* path) {
    const HANDLE probe = CreateFileW(path, GENERIC_READ, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return GetLastError();
    // Opened without sharing, so the handle has to be closed before the delete can succeed.
    CloseHandle(probe);
    DeleteFileW(path);
    return ERROR_SUCCESS;
}

DWORD next_backup_number(const WCHAR* path) {
    VXLX_trace_scope scope("next_backup_number");
    // Existence decides, not readability: a copy that is locked or unreadable
    // still holds an earlier key and must not be replaced.
    for (DWORD number = 1; number <= VXLX_RECOVERY_BACKUP_LIMIT; ++number) {
        const std::u16string name = backup_name(path, number);
        // Only a clear "file not found" makes a number free; a different error, such as access
        // denied, counts as taken and the search goes on.
        if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES &&
            GetLastError() == ERROR_FILE_NOT_FOUND)
            return number;
    }
    scope.print("no backup name free for %S", path);
    fail();
}

void keep_earlier_recovery_file(const WCHAR* path) {
    VXLX_trace_scope scope("keep_earlier_recovery_file");
    // Remembered for two uses: the backup is given the same attributes, and the original gets them
    // back if a later step fails.
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        scope.print("GetFileAttributes failed, GetLastError %x", GetLastError());
        fail();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        scope.print("%S is a folder", path);
        fail();
    }
    // A finished recovery file is normally read-only, and a read-only file cannot be deleted.
    if (!SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL)) {
        scope.print("SetFileAttributes failed, GetLastError %x", GetLastError());
        fail();
    }
    try {
        // A copy under a name nothing else has, and only then the earlier
        // file taken away; a name taken meanwhile fails the copy.
        const std::u16string backup = backup_name(path, next_backup_number(path));
        // TRUE refuses to overwrite, which covers a backup name taken since the search.
        if (!CopyFileW(path, backup.c_str(), TRUE)) {
            scope.print("CopyFile failed, GetLastError %x", GetLastError());
            fail();
        }
        if (!SetFileAttributesW(backup.c_str(), attributes)) {
            scope.print("SetFileAttributes failed, GetLastError %x", GetLastError());
            fail();
        }
        // Last, so that at each moment at least one full copy of the earlier file exists. If the
        // delete fails, both remain and the next attempt moves on to the next number.
        if (!DeleteFileW(path)) {
            scope.print("DeleteFile failed, GetLastError %x", GetLastError());
            fail();
        }
    } catch (...) {
        // Puts the original's attributes back before the error goes on to the caller.
        SetFileAttributesW(path, attributes);
        throw;
    }
}

RecoveryFileWriter::RecoveryFileWriter(const WCHAR* path) : path_(path) {
    VXLX_trace_scope scope("RecoveryFileWriter");
    OwnerOnly security;
    // CREATE_ALWAYS empties an existing file, so callers must have moved an earlier one aside
    // first. Share mode 0 keeps others from opening the file while it is being written.
    file_ = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, security.get(), CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
        scope.print("CreateFile failed, GetLastError %x.  Path %S", GetLastError(), path);
        // Thrown from the constructor, so the destructor does not run and nothing is deleted at
        // this path.
        fail();
    }
}

RecoveryFileWriter::~RecoveryFileWriter() {
    // Closed before the delete below, which the unshared handle would otherwise block.
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    // Half a file of key material helps nobody, and would later read as a
    // recovery file: it must not stay behind.
    if (!written_) DeleteFileW(path_.c_str());
}

void RecoveryFileWriter::write(VXLX_auth_data& machine_key, VXLX_auth_data& recovery_key) {
    VXLX_trace_scope scope("RecoveryFileWriter::write");
    // One write per object: the handle is given up at the end of the first call, so a second call
    // fails here.
    if (file_ == INVALID_HANDLE_VALUE) fail();
    bool written = false;
    {
        // Lives in an inner block so that the keys are wiped from memory before the file is closed
        // and before fail() can throw.
        RecordImage image;
        image.record.length = sizeof image.record;
        std::memcpy(image.record.tag, VXLX_RECOVERY_FILE_TAG, sizeof image.record.tag);
        image.record.machine_key = *machine_key.get_record();
        image.record.recovery_key = *recovery_key.get_record();
        DWORD done = 0;
        // Counts as written only if the full record went out and the flush succeeded; a short
        // write is a failure too.
        written = WriteFile(file_, &image.record, sizeof image.record, &done, nullptr) &&
                  done == sizeof image.record && FlushFileBuffers(file_);
        if (!written) scope.print("WriteFile failed, GetLastError %x", GetLastError());
    }
    CloseHandle(file_);
    // Tells the destructor that the handle is already closed.
    file_ = INVALID_HANDLE_VALUE;
    // written_ is still false here, so the destructor will remove the partial file.
    if (!written) fail();
    written_ = true;
    // Only traced on failure: the keys are already stored, and throwing would report a good file
    // as lost.
    if (!SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_READONLY))
        scope.print("SetFileAttributes failed, GetLastError %x", GetLastError());
}

void verify_recovery_file_doesnt_exist(const WCHAR* path) {
    VXLX_trace_scope scope("verify_recovery_file_doesnt_exist");
    const DWORD error = probe_recovery_file(path);
    if (error == ERROR_SUCCESS) return;
    // The two codes for a taken name lead on to the backup; with another error, such as a missing
    // drive, there is no earlier file to keep.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        scope.print("CreateFile failed, GetLastError %x.  Path %S", error, path);
        fail();
    }
    keep_earlier_recovery_file(path);
}

void write_recovery_data(WCHAR drive_letter, VXLX_auth_data& machine_key,
                         VXLX_auth_data& recovery_key) {
    VXLX_trace_scope scope("write_recovery_data");
    const std::u16string path = recovery_file_path(drive_letter);
    // Must come before the writer is built, because its constructor would wipe an earlier file
    // before it had been copied.
    verify_recovery_file_doesnt_exist(path.c_str());
    RecoveryFileWriter file(path.c_str());
    file.write(machine_key, recovery_key);
}

}  // namespace vxlx
