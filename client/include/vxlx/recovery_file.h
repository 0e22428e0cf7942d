#pragma once
// The recovery file: the machine key record and the recovery key record of
// one installation, in the root of the drive the administrator chose, so
// that an encrypted machine can be brought back without its users'
// credentials. The domain service writes it while it activates; the console
// writes the same bytes when it backs the keys up. An earlier file on the
// medium is kept under a numbered name, never overwritten.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vxlx/auth_data.h"
#include "win32/types.h"

// The file cannot be created or written, or an earlier one cannot be kept.
inline constexpr std::uint32_t VXLX_ERROR_RECOVERY_FILE = 0xE0800011;

inline constexpr WCHAR VXLX_RECOVERY_FILE_NAME[] = u"LxDriveEncryptionBackup.dat";
inline constexpr char VXLX_RECOVERY_FILE_TAG[] = "LxKrdRecovery_1";
// Backup names take the numbers 1 to this.
inline constexpr DWORD VXLX_RECOVERY_BACKUP_LIMIT = 1000;

#pragma pack(push, 1)
struct VXLX_recovery_file_record {
    std::uint32_t length;                // always sizeof the record: 636
    char tag[16];                        // VXLX_RECOVERY_FILE_TAG, zero-terminated
    VXLX_auth_record machine_key;
    VXLX_auth_record recovery_key;
    std::uint8_t reserved[256];          // zero
};
#pragma pack(pop)
static_assert(sizeof(VXLX_recovery_file_record) == 636);
static_assert(offsetof(VXLX_recovery_file_record, tag) == 4);
static_assert(offsetof(VXLX_recovery_file_record, machine_key) == 20);
static_assert(offsetof(VXLX_recovery_file_record, recovery_key) == 200);
static_assert(offsetof(VXLX_recovery_file_record, reserved) == 380);
static_assert(sizeof(VXLX_RECOVERY_FILE_TAG) == 16);

namespace vxlx {

// The steps both writers share. Their policies differ only in what they do
// when something is in the way: the domain service keeps an earlier file
// without asking and reports every failure as VXLX_ERROR_RECOVERY_FILE; the
// console asks first and reports a medium it cannot use by its system code.

// "<letter>:\LxDriveEncryptionBackup.dat"; a letter outside A-Z (either
// case) throws VXLX_ERROR_RECOVERY_FILE.
std::u16string recovery_file_path(WCHAR drive_letter);

// Tries to create `path` as a new file (read access, no sharing). 0 when it
// could: the medium is writable and holds nothing of that name, and the
// empty probe file is deleted again. Else the system error of the failed
// creation (ERROR_FILE_EXISTS or ERROR_ALREADY_EXISTS: something is there).
DWORD probe_recovery_file(const WCHAR* path);

// Keeps the earlier file at `path` under the first free backup name
// (next_backup_number), never over an existing file, gives the copy the
// earlier file's attributes and only then deletes the earlier file. Throws
// VXLX_ERROR_RECOVERY_FILE when `path` is no file or any step fails; the
// earlier file then stays where it was, with its attributes.
void keep_earlier_recovery_file(const WCHAR* path);

// The first n from 1 to VXLX_RECOVERY_BACKUP_LIMIT for which no file
// "<path>.%03d" exists. A name that exists but cannot be read, or is a
// folder, counts as taken. Throws VXLX_ERROR_RECOVERY_FILE when every
// number is taken.
DWORD next_backup_number(const WCHAR* path);

// The new file, from creation to its read-only attribute. Creating it
// replaces a file of that name (no sharing; on a real directory readable by
// its owner only from the moment it exists); failure throws
// VXLX_ERROR_RECOVERY_FILE. A file that was not written whole is deleted
// when the writer goes.
class RecoveryFileWriter {
public:
    explicit RecoveryFileWriter(const WCHAR* path);
    ~RecoveryFileWriter();
    RecoveryFileWriter(const RecoveryFileWriter&) = delete;
    RecoveryFileWriter& operator=(const RecoveryFileWriter&) = delete;

    // The 636-byte record in one write, flushed, the in-memory image
    // cleansed and the file closed whatever happened; then read-only (that
    // failing is traced only). A short or failed write deletes the file and
    // throws VXLX_ERROR_RECOVERY_FILE. Once only.
    void write(VXLX_auth_data& machine_key, VXLX_auth_data& recovery_key);

private:
    std::u16string path_;
    HANDLE file_;
    bool written_ = false;
};

// ---- the domain service's policy: silent, every failure
// VXLX_ERROR_RECOVERY_FILE

// Writes the file on the drive: verify_recovery_file_doesnt_exist, then
// RecoveryFileWriter.
void write_recovery_data(WCHAR drive_letter, VXLX_auth_data& machine_key,
                         VXLX_auth_data& recovery_key);

// probe_recovery_file; an earlier file is kept (keep_earlier_recovery_file)
// without asking; any other probe error throws VXLX_ERROR_RECOVERY_FILE.
void verify_recovery_file_doesnt_exist(const WCHAR* path);

}  // namespace vxlx
