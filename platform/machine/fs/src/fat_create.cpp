// Opening files, folders and the volume on a FAT mount; the last handle's
// cleanup (delete on close, share access, the lock) and the file object's close.

#include <algorithm>

#include "fat_mount.h"
#include "nt/file_object.h"

namespace machine {
namespace {

constexpr ACCESS_MASK file_write_ea = 0x0010;

// Decides what a read-only file refuses in open_existing. FILE_WRITE_ATTRIBUTES is left out on
// purpose of the mask, so a read-only file can still be opened to have that attribute cleared.
bool writes(ACCESS_MASK access) {
    return access & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | file_write_ea);
}

std::u16string name_of(PFILE_OBJECT file) {
    // Length counts bytes, not characters, and the buffer need not end in a null, so the length is
    // passed explicitly. A null Buffer must come with Length 0.
    return std::u16string(file->FileName.Buffer ? file->FileName.Buffer : u"",
                          file->FileName.Length / sizeof(WCHAR));
}

// "\a\b\" -> parent "\a", last "b"; false for a name that cannot be a path.
bool split(std::u16string path, std::u16string& parent, std::u16string& last) {
    while (path.size() > 1 && path.back() == u'\\') path.pop_back();
    if (path.empty() || path[0] != u'\\') return false;
    // "\a" has its cut at 0, so the parent becomes "\" rather than an empty string. "\" alone
    // leaves `last` empty, which fat_create takes to mean the root.
    const std::size_t cut = path.rfind(u'\\');
    parent = cut == 0 ? u"\\" : path.substr(0, cut);
    last = path.substr(cut + 1);
    return true;
}

// Gives all opens of one directory entry the same Fcb, keyed by the entry's place on disk, so they
// share sharing counts and delete state. An Fcb already in the table keeps its own entry and path;
// the ones passed in are then ignored. Call with `mutex` held.
Fcb& fcb_for(FatFileSystem::Mount& m, const FatEntry& entry, const std::u16string& path) {
    if (entry.root) return *m.root_fcb;
    auto& slot = m.fcbs[{entry.dir, entry.slot}];
    if (!slot) {
        slot = std::make_unique<Fcb>();
        slot->entry = entry;
        slot->path = path;
    }
    return *slot;
}

// Ties the file object to its Fcb through a new Ccb and counts it twice: fat_cleanup takes back
// `handles`, fat_close takes back `file_objects`. Nothing here can refuse the open, so callers do
// all their checks first.
void attach(FatFileSystem::Mount& m, PFILE_OBJECT file, Fcb& fcb, ULONG options,
            HostFileCaller caller) {
    auto ccb = std::make_unique<Ccb>();
    ccb->fcb = &fcb;
    ccb->caller = caller;
    ccb->no_buffering = options & FILE_NO_INTERMEDIATE_BUFFERING;
    ccb->write_through = options & FILE_WRITE_THROUGH;
    ccb->delete_on_close = options & FILE_DELETE_ON_CLOSE;
    file->FsContext = &fcb;
    file->FsContext2 = ccb.get();
    // The table owns the Ccb and the file object holds a bare pointer to it. The pointer is also
    // the key, so later requests can check it without following it.
    m.ccbs.emplace(ccb.get(), std::move(ccb));
    ++fcb.handles;
    ++fcb.file_objects;
    ++m.handles;
    ++m.file_objects;
}

// The volume is opened, never made, replaced or deleted.
NTSTATUS open_volume(FatFileSystem::Mount& m, PIRP irp, PFILE_OBJECT file, ACCESS_MASK access,
                     ULONG share, ULONG disposition, ULONG options, HostFileCaller caller) {
    if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF)
        return fat_complete(irp, STATUS_ACCESS_DENIED);
    if (options & FILE_DIRECTORY_FILE) return fat_complete(irp, STATUS_NOT_A_DIRECTORY);
    if (options & FILE_DELETE_ON_CLOSE) return fat_complete(irp, STATUS_CANNOT_DELETE);
    Fcb& fcb = *m.volume_fcb;
    // TRUE checks and records the sharing in one step, which works here because no later step of a
    // volume open can fail.
    const NTSTATUS status = IoCheckShareAccess(access, share, file, &fcb.share, TRUE);
    if (!NT_SUCCESS(status)) return fat_complete(irp, status);
    file->Flags |= FO_VOLUME_OPEN;
    attach(m, file, fcb, options, caller);
    return fat_complete(irp, STATUS_SUCCESS, FILE_OPENED);
}

// Whether what an open that deletes on close names can go: the root and a
// read-only file cannot, a folder only once empty.
NTSTATUS deletable(FatFileSystem::Mount& m, FatVolume::Request& request, const FatEntry& e) {
    // A plain file passes the emptiness test as well, since fat_folder_empty reports success for
    // whatever is not a folder.
    if (e.root || (e.attributes & fat_attr_read_only)) return STATUS_CANNOT_DELETE;
    return fat_folder_empty(m, request, e);
}

// A folder whose delete is pending takes no new name. Called without `mutex`.
bool delete_pending(FatFileSystem::Mount& m, const FatEntry& folder) {
    // The root's Fcb lives outside `fcbs`, and the root cannot be deleted. For other folders, no
    // Fcb in the table means nobody has them open, so no delete can be waiting.
    if (folder.root) return false;
    std::lock_guard tables(m.mutex);
    const auto it = m.fcbs.find({folder.dir, folder.slot});
    return it != m.fcbs.end() && it->second->delete_pending;
}

// The last handle's delete: a guarded host file the rules keep now, and a
// folder that holds anything now (put there after the delete was asked),
// stay, their delete dropped; else the name goes.
NTSTATUS delete_at_last_close(FatFileSystem::Mount& m, FatVolume::Request& request, Fcb& fcb) {
    // A folder that cannot be listed counts as kept too: any failure of fat_folder_empty drops the
    // delete, and the cleanup still reports success.
    const bool kept = fat_host_file_keeps(m, fcb) ||
                      !NT_SUCCESS(fat_folder_empty(m, request, fcb.entry));
    fcb.delete_pending = fcb.delete_by_user = false;
    if (kept) return STATUS_SUCCESS;
    const NTSTATUS status = m.fat->remove(request, fcb.entry);
    // The name is gone: later opens of it find nothing, this FCB is only
    // the file objects' until they close.
    auto it = m.fcbs.find({fcb.entry.dir, fcb.entry.slot});
    if (it != m.fcbs.end()) {
        // Moved, not destroyed: file objects past their cleanup still point at this Fcb until
        // fat_close. Taking it out of `fcbs` also frees the key, so a new file that lands in the
        // same directory slot gets an Fcb of its own.
        m.orphans.push_back(std::move(it->second));
        m.fcbs.erase(it);
    }
    return status;
}

// The parts of an open that an existing name decides: what the name is,
// then whether the open may do what it asks (`access` holds the rights its
// disposition and options need), then the sharing of everything it asks,
// then the replacement.
NTSTATUS open_existing(FatFileSystem::Mount& m, FatVolume::Request& request, Fcb& fcb,
                       PFILE_OBJECT file, ULONG share, ULONG disposition, ULONG options,
                       ACCESS_MASK access, ULONG attributes, ULONG_PTR& information) {
    // The order of the tests decides which status the caller sees. A folder opened as a file, for
    // example, gives STATUS_FILE_IS_A_DIRECTORY even when its delete is pending.
    if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
    const FatEntry& e = fcb.entry;
    if (e.is_dir() && (options & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
    if (!e.is_dir() && (options & FILE_DIRECTORY_FILE)) return STATUS_NOT_A_DIRECTORY;
    if (fcb.delete_pending) return STATUS_DELETE_PENDING;
    const bool overwrite = disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                           disposition == FILE_OVERWRITE_IF;
    if (overwrite && e.is_dir()) return STATUS_OBJECT_NAME_COLLISION;
    NTSTATUS status = STATUS_SUCCESS;
    if (options & FILE_DELETE_ON_CLOSE) status = deletable(m, request, e);
    if (!NT_SUCCESS(status)) return status;
    // Replacing the contents counts as writing whatever access was asked: on a read-only file,
    // FILE_OPEN for reading passes, while FILE_OVERWRITE with the same access is refused.
    if ((e.attributes & fat_attr_read_only) && (writes(access) || overwrite))
        return STATUS_ACCESS_DENIED;
    // FALSE only tests the sharing. fat_create records it once the whole open has succeeded, so a
    // failed truncation leaves no counts behind in fcb.share.
    status = IoCheckShareAccess(access, share, file, &fcb.share, FALSE);
    if (!NT_SUCCESS(status)) return status;
    information = FILE_OPENED;
    if (!overwrite) return STATUS_SUCCESS;
    FatEntry changed = e;
    status = m.fat->set_size(request, changed, 0);
    if (!NT_SUCCESS(status)) return status;
    // The caller chooses just these three bits and archive is always set. With FAT's usual values,
    // hidden with normal (0x02 | 0x80) is stored as hidden with archive (0x22).
    changed.attributes = static_cast<std::uint8_t>(
        (attributes & (fat_attr_read_only | fat_attr_hidden | fat_attr_system)) | fat_attr_archive);
    status = m.fat->store(request, changed);
    if (!NT_SUCCESS(status)) return status;
    fcb.entry = changed;
    information = disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
    return STATUS_SUCCESS;
}

}  // namespace

// Answers with a status rather than a bool so that a read error stays distinct from a folder with
// contents. Callers must treat every failure as "do not delete".
NTSTATUS fat_folder_empty(FatFileSystem::Mount& m, FatVolume::Request& request, const FatEntry& e) {
    if (!e.is_dir()) return STATUS_SUCCESS;
    std::vector<FatEntry> inside;
    const NTSTATUS status = m.fat->list(request, e.dir_id(), inside);
    if (!NT_SUCCESS(status)) return status;
    return inside.empty() ? STATUS_SUCCESS : STATUS_DIRECTORY_NOT_EMPTY;
}

// Resolves the parent, then the last name, and either makes the name or opens what is there.
// dispatch already holds the volume lock, shared for a plain FILE_OPEN and exclusive otherwise;
// `mutex` is taken here just around the tables. Each path completes the IRP exactly once.
NTSTATUS fat_create(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = location->FileObject;
    // The top 8 bits are the disposition and the low 24 the options: 0x01000040 is FILE_OPEN (1)
    // with FILE_NON_DIRECTORY_FILE (0x40).
    const ULONG disposition = location->Parameters.Create.Options >> 24;
    const ULONG options = location->Parameters.Create.Options & 0xFFFFFF;
    const ULONG share = location->Parameters.Create.ShareAccess;
    const ULONG attributes = location->Parameters.Create.FileAttributes;
    const PIO_SECURITY_CONTEXT security = location->Parameters.Create.SecurityContext;
    // What the I/O manager granted, generic rights mapped: all this open
    // may do, and all it shares with others.
    const ACCESS_MASK access = security ? security->DesiredAccess : 0;
    const std::u16string path = name_of(file);
    const HostFileCaller caller = fat_host_file_caller(irp);
    {
        std::lock_guard tables(m.mutex);
        // While someone holds the volume lock every new open is refused, including another open of
        // the volume itself. An empty name means the volume, whereas "\" means its root folder.
        if (m.locker) return fat_complete(irp, STATUS_ACCESS_DENIED);
        if (path.empty())
            return open_volume(m, irp, file, access, share, disposition, options, caller);
    }

    std::u16string parent_path, last;
    if (!split(path, parent_path, last)) return fat_complete(irp, STATUS_OBJECT_NAME_INVALID);
    FatEntry found;
    NTSTATUS status = STATUS_SUCCESS;
    if (last.empty()) {
        found = m.fat->root_entry();
    } else {
        FatEntry parent;
        status = m.fat->lookup(request, parent_path, parent);
        // Tells a bad path from a missing name: for "\a\b", a missing "\a" or an "\a" that is a
        // file gives PATH_NOT_FOUND, while a missing "b" gives NAME_NOT_FOUND.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND || (NT_SUCCESS(status) && !parent.is_dir()))
            status = STATUS_OBJECT_PATH_NOT_FOUND;
        if (!NT_SUCCESS(status)) return fat_complete(irp, status);
        if (!valid_long_name(last)) return fat_complete(irp, STATUS_OBJECT_NAME_INVALID);
        status = m.fat->find(request, parent.dir_id(), last, found);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE)
                return fat_complete(irp, status);
            // split has dropped the trailing backslash, so the full path is tested. "\a\new\" can
            // only name a folder and must not create a file.
            if (path.back() == u'\\' && !(options & FILE_DIRECTORY_FILE))
                return fat_complete(irp, STATUS_OBJECT_NAME_INVALID);
            status = fat_host_file_name(m, parent.dir_id(), last, caller);
            if (!NT_SUCCESS(status)) return fat_complete(irp, status);
            // delete_pending locks `mutex` itself, so this has to come before the guard taken
            // below.
            if (delete_pending(m, parent)) return fat_complete(irp, STATUS_DELETE_PENDING);
            const bool folder = options & FILE_DIRECTORY_FILE;
            std::uint8_t attrs = static_cast<std::uint8_t>(
                attributes & (fat_attr_read_only | fat_attr_hidden | fat_attr_system));
            attrs |= folder ? fat_attr_directory : fat_attr_archive;
            // FILE_OPEN has returned by now, and dispatch runs the other dispositions under the
            // exclusive volume lock. No other request can therefore make the same name between the
            // find above and this create.
            status = m.fat->create(request, parent.dir_id(), last, attrs, found);
            if (!NT_SUCCESS(status)) return fat_complete(irp, status);
            std::lock_guard tables(m.mutex);
            Fcb& fcb = fcb_for(m, found, path);
            // Called to record this open's access in the Fcb of the name just made; the result is
            // not used.
            IoCheckShareAccess(access, share, file, &fcb.share, TRUE);
            attach(m, file, fcb, options, caller);
            return fat_complete(irp, STATUS_SUCCESS, FILE_CREATED);
        }
        if (!NT_SUCCESS(status)) return fat_complete(irp, status);
        // A FAT subfolder owns a cluster from the start for its dot entries, so a first cluster of
        // 0 means damage. For a file 0 is normal: it is empty.
        if (found.is_dir() && !found.root && !found.first_cluster)
            return fat_complete(irp, STATUS_FILE_CORRUPT_ERROR);
    }
    std::lock_guard tables(m.mutex);
    Fcb& fcb = fcb_for(m, found, path);
    ULONG_PTR information = 0;
    status = fat_host_file_open(m, found, access, disposition, options, caller);
    if (NT_SUCCESS(status))
        status = open_existing(m, request, fcb, file, share, disposition, options, access,
                               attributes, information);
    if (!NT_SUCCESS(status)) {
        // fcb_for may have added this Fcb for the open that just failed. With no file object on
        // it, no fat_close would ever remove it, so it goes here. `fcb` dangles afterwards.
        if (!fcb.file_objects && !fcb.entry.root) m.fcbs.erase({fcb.entry.dir, fcb.entry.slot});
        return fat_complete(irp, status);
    }
    // Records what open_existing tested. `mutex` has been held since that test, so no other open
    // can have changed the sharing in between.
    IoCheckShareAccess(access, share, file, &fcb.share, TRUE);
    attach(m, file, fcb, options, caller);
    return fat_complete(irp, STATUS_SUCCESS, information);
}

// Undoes the handle's share of attach, while the Ccb and Fcb stay for fat_close, because the file
// object can outlive its last handle.
NTSTATUS fat_cleanup(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::lock_guard tables(m.mutex);
    auto* ccb = static_cast<Ccb*>(file ? file->FsContext2 : nullptr);
    if (!ccb || !m.ccbs.count(ccb)) return fat_complete(irp, STATUS_SUCCESS);
    Fcb& fcb = *ccb->fcb;
    IoRemoveShareAccess(file, &fcb.share);
    if (m.handles) --m.handles;
    if (fcb.handles) --fcb.handles;
    if (m.locker == file) m.locker = nullptr;
    // The wish of one handle becomes the state of the file. With two handles open, cleaning up the
    // delete-on-close one sets delete_pending and leaves handles at 1; new opens now fail, and the
    // second cleanup brings it to 0 and removes the name.
    if (ccb->delete_on_close) {
        fcb.delete_pending = true;
        if (ccb->caller == HostFileCaller::user) fcb.delete_by_user = true;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (fcb.handles == 0 && fcb.delete_pending && !fcb.volume && !fcb.entry.root && !m.dismounted)
        status = delete_at_last_close(m, request, fcb);
    file->Flags |= FO_CLEANUP_COMPLETE;
    return fat_complete(irp, status);
}

// Returns whether the mount has no file objects left, which dispatch combines with `dismounted` to
// decide on retiring it. Call with `mutex` held.
bool fat_close(FatFileSystem::Mount& m, PFILE_OBJECT file) {
    auto* ccb = static_cast<Ccb*>(file ? file->FsContext2 : nullptr);
    auto it = m.ccbs.find(ccb);
    if (it == m.ccbs.end()) return m.file_objects == 0;
    // Read before the erase below, which destroys the Ccb.
    Fcb* fcb = ccb->fcb;
    m.ccbs.erase(it);
    if (m.file_objects) --m.file_objects;
    if (fcb->file_objects && --fcb->file_objects == 0 && !fcb->volume && !fcb->entry.root) {
        // Searched by address, not by key: after a delete the Fcb sits in `orphans`, and its old
        // key may belong to a newer file.
        std::erase_if(m.fcbs, [fcb](const auto& f) { return f.second.get() == fcb; });
        std::erase_if(m.orphans, [fcb](const auto& f) { return f.get() == fcb; });
    }
    file->FsContext = file->FsContext2 = nullptr;
    return m.file_objects == 0;
}

}  // namespace machine
