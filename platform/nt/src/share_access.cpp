// Share access: what an open may do and share, counted per file so that a
// file system can refuse conflicting opens.

#include "nt/file_object.h"

namespace {

// Records on the file object what this open may do and what it lets others do. Executing counts as
// reading and appending as writing. IoRemoveShareAccess reads these flags later, so they must stay
// unchanged while the open is counted.
void set_access_flags(ACCESS_MASK access, ULONG share, PFILE_OBJECT file) {
    file->ReadAccess = (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    file->WriteAccess = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    file->DeleteAccess = (access & DELETE) != 0;
    file->SharedRead = (share & FILE_SHARE_READ) != 0;
    file->SharedWrite = (share & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (share & FILE_SHARE_DELETE) != 0;
}

// An open for attributes alone neither reads, writes nor deletes, so it takes no part in sharing
// and is not counted.
bool counts(PFILE_OBJECT file) { return file->ReadAccess || file->WriteAccess || file->DeleteAccess; }

// Each flag is 0 or 1, so adding it counts the opens that have it.
void add_open(PFILE_OBJECT file, PSHARE_ACCESS share) {
    ++share->OpenCount;
    share->Readers += file->ReadAccess;
    share->Writers += file->WriteAccess;
    share->Deleters += file->DeleteAccess;
    share->SharedRead += file->SharedRead;
    share->SharedWrite += file->SharedWrite;
    share->SharedDelete += file->SharedDelete;
}

}  // namespace

// Changes the counts only if the open is allowed and Update is set. The flags on FileObject are
// set even when the open is refused.
NTSTATUS IoCheckShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess,
                            PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess, BOOLEAN Update) {
    set_access_flags(DesiredAccess, DesiredShareAccess, FileObject);
    if (!counts(FileObject)) return STATUS_SUCCESS;
    const ULONG opens = ShareAccess->OpenCount;
    // Checked in both directions. A shared count below the number of opens means that some open
    // does not share that access: with 2 opens and SharedRead 1, a new reader is refused. The last
    // three lines ask whether the new open shares what earlier ones already use.
    const bool conflict =
        (FileObject->ReadAccess && ShareAccess->SharedRead < opens) ||
        (FileObject->WriteAccess && ShareAccess->SharedWrite < opens) ||
        (FileObject->DeleteAccess && ShareAccess->SharedDelete < opens) ||
        (ShareAccess->Readers && !FileObject->SharedRead) ||
        (ShareAccess->Writers && !FileObject->SharedWrite) ||
        (ShareAccess->Deleters && !FileObject->SharedDelete);
    if (conflict) return STATUS_SHARING_VIOLATION;
    if (Update) add_open(FileObject, ShareAccess);
    return STATUS_SUCCESS;
}

// For the first open of a file: it discards whatever was counted before and checks for no
// conflict.
void IoSetShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess,
                      PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess) {
    set_access_flags(DesiredAccess, DesiredShareAccess, FileObject);
    *ShareAccess = SHARE_ACCESS{};
    if (counts(FileObject)) add_open(FileObject, ShareAccess);
}

// Takes back what add_open counted, going by the flags on FileObject. Call it once for each
// counted open; a refused open has its flags set too, and removing it would take away another
// open's share.
void IoRemoveShareAccess(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess) {
    if (!counts(FileObject) || ShareAccess->OpenCount == 0) return;
    --ShareAccess->OpenCount;
    // The condition is 1 only if the flag is set and the count is above zero, so a count never
    // wraps below zero.
    ShareAccess->Readers -= FileObject->ReadAccess && ShareAccess->Readers;
    ShareAccess->Writers -= FileObject->WriteAccess && ShareAccess->Writers;
    ShareAccess->Deleters -= FileObject->DeleteAccess && ShareAccess->Deleters;
    ShareAccess->SharedRead -= FileObject->SharedRead && ShareAccess->SharedRead;
    ShareAccess->SharedWrite -= FileObject->SharedWrite && ShareAccess->SharedWrite;
    ShareAccess->SharedDelete -= FileObject->SharedDelete && ShareAccess->SharedDelete;
}
