#pragma once
// The recovery file: the machine key record and the recovery key record of
// one installation, in the root of the drive the administrator chose, so
// that an encrypted machine can be brought back without its users'
// credentials. The domain service writes it while it activates; the console
// writes the same bytes when it backs the keys up. An earlier file on the
// medium is kept under a numbered name, never overwritten.

#include <cstddef>
#include <cstdint>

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

// Writes "<letter>:\LxDriveEncryptionBackup.dat" from the two records: an
// earlier file is first kept under a backup name (verify_recovery_file_doesnt_exist),
// then the new one is created (readable by its owner only), written in one
// write, flushed and made read-only. Every failure throws
// VXLX_ERROR_RECOVERY_FILE; a file that could not be written whole is
// deleted again. The in-memory image is cleansed on every path.
void write_recovery_data(WCHAR drive_letter, VXLX_auth_data& machine_key,
                         VXLX_auth_data& recovery_key);

// Makes sure nothing is in the way at `path`: an earlier file is copied to
// the first free backup name (next_backup_number), with its attributes, and
// only then deleted. Throws VXLX_ERROR_RECOVERY_FILE when the path cannot be
// tested (no medium, no volume) or the earlier file cannot be kept; the
// earlier file is then where it was.
void verify_recovery_file_doesnt_exist(const WCHAR* path);

// The first n from 1 to VXLX_RECOVERY_BACKUP_LIMIT for which no file
// "<path>.%03d" exists. A name that exists but cannot be read counts as
// taken. Throws VXLX_ERROR_RECOVERY_FILE when every number is taken.
DWORD next_backup_number(const WCHAR* path);

}  // namespace vxlx
