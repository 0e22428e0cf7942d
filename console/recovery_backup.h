#pragma once
// The console's side of the recovery file (vxlx/recovery_file.h): the backup
// wizard writes the file to a removable medium at once, the setup wizard only
// moves an earlier file aside because the domain service writes the file
// itself while it activates. Unlike the domain service the console asks
// before it moves an earlier file, and reports a medium it cannot use by its
// system code. Everything runs on the calling page's thread.

#include "vxlx/auth_data.h"
#include "win32/types.h"

// The user answered the renaming question with anything but OK.
inline constexpr std::uint32_t VXLX_ERROR_USER_CANCELLED = 0xE0000000;

// Console strings of the writer: its status texts and the renaming question.
inline constexpr UINT VXLX_IDS_RECOVERY_FILE_FOUND = 38;
inline constexpr UINT VXLX_IDS_CHECKING_RECOVERY_DISK = 57407;
inline constexpr UINT VXLX_IDS_CREATING_RECOVERY_FILE = 57408;
inline constexpr UINT VXLX_IDS_WRITING_RECOVERY_DATA = 57409;
inline constexpr UINT VXLX_IDS_RECOVERY_DATA_SAVED = 57410;
inline constexpr UINT VXLX_IDS_RENAMING_RECOVERY_DATA = 57414;
// A single blank: clears the status line.
inline constexpr UINT VXLX_IDS_RECOVERY_STATUS_CLEAR = 57415;

// Where the writer's status texts go; the caller decides how to show them.
class VXLX_recovery_progress_sink {
public:
    virtual ~VXLX_recovery_progress_sink() = default;
    virtual void show_progress(UINT string_id) = 0;
};

// Writes "<letter>:\LxDriveEncryptionBackup.dat" from the two records'
// 180-byte images: status 57407, rename_existing_recovery_file, 57408, the
// file created, 57409, the record written and flushed, 57410; a failed or
// short write shows 57415 and leaves no file. A letter outside A-Z and every
// creation or write failure: VXLX_ERROR_RECOVERY_FILE; the renaming step's
// own errors pass through.
void write_recovery_file(WCHAR drive_letter, VXLX_auth_data& machine_key,
                         VXLX_auth_data& recovery_key, VXLX_recovery_progress_sink& sink);

// Makes sure no file is at `path`. A probe file created and deleted again
// says the medium is writable and empty there. Something in the way: the
// question (string 38, OK/Cancel, warning icon, Cancel the default); not OK
// is VXLX_ERROR_USER_CANCELLED with nothing changed; OK shows 57414 and keeps
// the earlier file under the next free number (failures, and a folder in the
// way, VXLX_ERROR_RECOVERY_FILE). Any other probe failure is thrown as its
// system code (3 no such path, 19 write-protected, 21 not ready ...). While
// the question shows, a call of this thread's own (from a message its loop
// dispatches) does nothing.
void rename_existing_recovery_file(VXLX_recovery_progress_sink& sink, const WCHAR* path);
