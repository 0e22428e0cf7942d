// Reads, writes, information and directory queries, volume information and
// the FSCTLs of a FAT mount.

#include <algorithm>
#include <cstring>

#include "fat_mount.h"
#include "fat_test_hooks.h"
#include "nt/file_object.h"
#include "nt/mdl.h"
#include "win32/paths.h"

namespace machine {
namespace {

// Carries out the requests made on an open file, folder or volume, each ending in one
// fat_complete. All routines but fat_volume_information start with ccb_of, which turns the file
// object into its Ccb and, through that, the Fcb shared by the handles of one file. They check the
// request against these and then call the engine in m.fat; the volume's own open is told apart by
// fcb.volume. The engine runs under the caller's hold of `volume`, while `mutex` is taken here
// just for the tables and a listing's state.
constexpr ULONG attribute_normal = 0x80;
constexpr LONGLONG use_file_pointer = -2;
constexpr LONGLONG write_to_end = -1;

std::function<void()>& listing_hold() {
    static std::function<void()> hold;
    return hold;
}

// The file object is looked up under the tables' lock; its CCB and FCB stay
// while the request runs (the file object cannot close under it, and what
// readers look at only changes while the volume is held alone).
Ccb* ccb_of(FatFileSystem::Mount& m, PFILE_OBJECT file) {
    // FsContext2 is used only as a key here: a value that is not in ccbs, null included, gives
    // null and is not dereferenced.
    auto* ccb = static_cast<Ccb*>(file ? file->FsContext2 : nullptr);
    std::lock_guard tables(m.mutex);
    return m.ccbs.count(ccb) ? ccb : nullptr;
}

// The MDL comes first because its system mapping is valid in any process. Null when the request
// brought no buffer at all.
void* data_buffer(PIRP irp) {
    if (irp->MdlAddress) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    return irp->UserBuffer ? irp->UserBuffer : irp->AssociatedIrp.SystemBuffer;
}

// The root counts as a directory whatever its stored attributes say. For the others 0x37 masks the
// attribute byte, and an empty result becomes attribute_normal, so callers never see zero.
ULONG file_attributes(const FatEntry& e) {
    const ULONG a = e.root ? fat_attr_directory : (e.attributes & 0x37);
    return a ? a : attribute_normal;
}

// Rounds up to whole clusters: with 4096-byte clusters a size of 5000 gives 8192, and an empty
// file gives 0.
std::uint64_t allocated(const FatFileSystem::Mount& m, const FatEntry& e) {
    const std::uint64_t cb = m.fat->geometry().cluster_bytes();
    return (std::uint64_t{e.size} + cb - 1) / cb * cb;
}

// Null for a missing or short buffer. Fits fixed-size structures only; those that end in a name
// are checked by hand.
template <class Record>
Record* record(void* buffer, ULONG length) {
    return buffer && length >= sizeof(Record) ? static_cast<Record*>(buffer) : nullptr;
}

NTSTATUS read_write_volume(FatFileSystem::Mount& m, PIRP irp, bool writing, std::uint64_t offset,
                           ULONG length, void* buffer) {
    if (offset % fat_sector_bytes || length % fat_sector_bytes || offset + length > m.length)
        return fat_complete(irp, STATUS_INVALID_PARAMETER);
    const NTSTATUS status = writing ? m.io->write(offset, buffer, length)
                                    : m.io->read(offset, buffer, length);
    // The raw write went round the engine, so the engine is told to forget what it kept. This
    // happens after a failed write too, since that may have changed some sectors.
    if (writing) m.fat->forget_kept();
    return fat_complete(irp, status, NT_SUCCESS(status) ? length : 0);
}

}  // namespace

// The order of the steps matters: the stored file position is put in before the volume branch, so
// volume reads can use it, and the append offset only after the folder test, since only a file has
// an end to append to.
NTSTATUS fat_read_write(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = location->FileObject;
    Ccb* ccb = ccb_of(m, file);
    if (!ccb) return fat_complete(irp, STATUS_INVALID_PARAMETER);
    const bool writing = location->MajorFunction == IRP_MJ_WRITE;
    const ULONG length = location->Parameters.Read.Length;
    LONGLONG offset = location->Parameters.Read.ByteOffset.QuadPart;
    void* buffer = data_buffer(irp);
    if (length && !buffer) return fat_complete(irp, STATUS_INVALID_PARAMETER);
    if (writing ? !file->WriteAccess : !file->ReadAccess) return fat_complete(irp, STATUS_ACCESS_DENIED);
    Fcb& fcb = *ccb->fcb;
    if (writing && !NT_SUCCESS(fat_host_file_change(m, fcb.entry, ccb->caller)))
        return fat_complete(irp, STATUS_ACCESS_DENIED);
    if (offset == use_file_pointer) offset = file->CurrentByteOffset.QuadPart;
    if (fcb.volume) return read_write_volume(m, irp, writing, static_cast<std::uint64_t>(offset), length, buffer);
    if (fcb.entry.is_dir()) return fat_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (writing && offset == write_to_end) offset = fcb.entry.size;
    if (offset < 0) return fat_complete(irp, STATUS_INVALID_PARAMETER);
    // Tested on the resolved offset: an unbuffered append to a 1000-byte file is refused, since
    // 1000 is not a multiple of 512.
    if (ccb->no_buffering && (offset % fat_sector_bytes || length % fat_sector_bytes))
        return fat_complete(irp, STATUS_INVALID_PARAMETER);
    std::uint32_t done = 0;
    NTSTATUS status;
    if (writing) {
        status = m.fat->write(request, fcb.entry, static_cast<std::uint64_t>(offset), buffer, length,
                              done);
        // Only a write that succeeded is flushed, and the flush's own status then becomes the
        // request's.
        if (NT_SUCCESS(status) && (ccb->write_through || (location->Flags & SL_WRITE_THROUGH)))
            status = m.io->flush();
    } else if (length && static_cast<std::uint64_t>(offset) >= fcb.entry.size) {
        status = STATUS_END_OF_FILE;
    } else {
        status = m.fat->read(request, fcb.entry, static_cast<std::uint64_t>(offset), buffer, length,
                             done);
    }
    // Only a synchronous file object has its position moved. The offset is already resolved, so an
    // append of 24 bytes to a 1000-byte file leaves it at 1024.
    if (NT_SUCCESS(status) && (file->Flags & FO_SYNCHRONOUS_IO))
        file->CurrentByteOffset.QuadPart = offset + done;
    return fat_complete(irp, status, done);
}

NTSTATUS fat_query_information(FatFileSystem::Mount& m, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = location->FileObject;
    Ccb* ccb = ccb_of(m, file);
    if (!ccb) return fat_complete(irp, STATUS_INVALID_PARAMETER);
    const Fcb& fcb = *ccb->fcb;
    const FatEntry& e = fcb.entry;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    const ULONG length = location->Parameters.QueryFile.Length;
    switch (location->Parameters.QueryFile.FileInformationClass) {
    case FileBasicInformation: {
        auto* r = record<FILE_BASIC_INFORMATION>(buffer, length);
        if (!r) return fat_complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        *r = FILE_BASIC_INFORMATION{};
        r->CreationTime.QuadPart = e.creation;
        r->LastAccessTime.QuadPart = e.last_access;
        r->LastWriteTime.QuadPart = r->ChangeTime.QuadPart = e.last_write;
        r->FileAttributes = fcb.volume ? attribute_normal : file_attributes(e);
        return fat_complete(irp, STATUS_SUCCESS, sizeof *r);
    }
    case FileStandardInformation: {
        auto* r = record<FILE_STANDARD_INFORMATION>(buffer, length);
        if (!r) return fat_complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        *r = FILE_STANDARD_INFORMATION{};
        r->EndOfFile.QuadPart = static_cast<LONGLONG>(fcb.volume ? m.length : e.size);
        r->AllocationSize.QuadPart = static_cast<LONGLONG>(fcb.volume ? m.length : allocated(m, e));
        r->NumberOfLinks = 1;
        r->DeletePending = fcb.delete_pending;
        r->Directory = !fcb.volume && e.is_dir();
        return fat_complete(irp, STATUS_SUCCESS, sizeof *r);
    }
    case FilePositionInformation: {
        auto* r = record<FILE_POSITION_INFORMATION>(buffer, length);
        if (!r) return fat_complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        r->CurrentByteOffset = file->CurrentByteOffset;
        return fat_complete(irp, STATUS_SUCCESS, sizeof *r);
    }
    case FileInternalInformation: {
        auto* r = record<FILE_INTERNAL_INFORMATION>(buffer, length);
        if (!r) return fat_complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        // Directory and slot together, the same pair that keys fcbs: directory 3, slot 5 gives
        // 0x300000005. It changes when a rename moves the entry.
        r->IndexNumber.QuadPart = static_cast<LONGLONG>(std::uint64_t{e.dir} << 32 | e.slot);
        return fat_complete(irp, STATUS_SUCCESS, sizeof *r);
    }
    case FileNameInformation: {
        if (!buffer || length < sizeof(ULONG)) return fat_complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        // The prefix tells the full length even when the name is cut, so the caller can size its
        // next buffer. A 20-byte path in a 16-byte buffer yields 12 bytes of name, an information
        // of 16 and STATUS_BUFFER_OVERFLOW.
        const ULONG bytes = static_cast<ULONG>(fcb.path.size() * sizeof(WCHAR));
        std::memcpy(buffer, &bytes, sizeof bytes);
        const ULONG room = std::min(bytes, length - ULONG{sizeof(ULONG)});
        std::memcpy(static_cast<std::uint8_t*>(buffer) + sizeof(ULONG), fcb.path.data(), room);
        return fat_complete(irp, room < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS,
                            sizeof(ULONG) + room);
    }
    default: return fat_complete(irp, STATUS_INVALID_INFO_CLASS);
    }
}

namespace {

// Changes a copy, stores it, and takes it over into the shared Fcb only once that succeeded, so
// after a failure every handle still sees the old values.
NTSTATUS set_basic(FatFileSystem::Mount& m, FatVolume::Request& request, Fcb& fcb, const FILE_BASIC_INFORMATION& r) {
    FatEntry e = fcb.entry;
    // A time of 0 or -1 means leave this field as it is.
    auto take = [](std::int64_t& field, const LARGE_INTEGER& v) {
        if (v.QuadPart != 0 && v.QuadPart != -1) field = v.QuadPart;
    };
    take(e.creation, r.CreationTime);
    take(e.last_access, r.LastAccessTime);
    take(e.last_write, r.LastWriteTime);
    // Zero leaves the attributes alone. Otherwise the directory bit comes from the entry and not
    // from the caller, so a file cannot turn into a folder. attribute_normal has no bit within
    // 0x27 and so clears the rest.
    if (r.FileAttributes) {
        const auto keep = static_cast<std::uint8_t>(e.attributes & fat_attr_directory);
        e.attributes = static_cast<std::uint8_t>(keep | (r.FileAttributes & 0x27));
    }
    const NTSTATUS status = m.fat->store(request, e);
    if (NT_SUCCESS(status)) fcb.entry = e;
    return status;
}

// Only marks the Fcb; nothing is removed from the disk here. The mark belongs to the file and not
// the handle, so a request through another handle can withdraw it, and withdrawing skips the
// checks below.
NTSTATUS set_disposition(FatFileSystem::Mount& m, FatVolume::Request& request, PFILE_OBJECT file,
                         const Ccb& ccb, bool erase) {
    Fcb& fcb = *ccb.fcb;
    if (!erase) {
        fcb.delete_pending = fcb.delete_by_user = false;
        return STATUS_SUCCESS;
    }
    if (fcb.volume || fcb.entry.root || (fcb.entry.attributes & fat_attr_read_only))
        return STATUS_CANNOT_DELETE;
    if (!file->DeleteAccess) return STATUS_ACCESS_DENIED;
    const NTSTATUS status = fat_folder_empty(m, request, fcb.entry);
    if (!NT_SUCCESS(status)) return status;
    fcb.delete_pending = true;
    // Set but not cleared on this path, so a later request by the system does not hide that a user
    // asked; withdrawing the delete clears it.
    if (ccb.caller == HostFileCaller::user) fcb.delete_by_user = true;
    return STATUS_SUCCESS;
}

bool split_path(const std::u16string& path, std::u16string& parent, std::u16string& last) {
    const std::size_t cut = path.rfind(u'\\');
    if (cut == std::u16string::npos) return false;
    parent = cut == 0 ? u"\\" : path.substr(0, cut);
    last = path.substr(cut + 1);
    return true;
}

// Runs with `mutex` held by fat_set_information, because it searches and rekeys fcbs. It builds
// the full target path, finds the target's folder, clears the way if another entry has the name,
// lets the engine rename the entry, and then brings the tables into line.
NTSTATUS rename_file(FatFileSystem::Mount& m, FatVolume::Request& request, const Ccb& ccb,
                     const FILE_RENAME_INFORMATION& r, ULONG length) {
    Fcb& fcb = *ccb.fcb;
    if (fcb.volume || fcb.entry.root) return STATUS_ACCESS_DENIED;
    if (r.FileNameLength == 0 || r.FileNameLength % 2 ||
        offsetof(FILE_RENAME_INFORMATION, FileName) + r.FileNameLength > length)
        return STATUS_INVALID_PARAMETER;
    std::u16string target(r.FileName, r.FileNameLength / sizeof(WCHAR));
    // A name without a leading backslash stays in the same folder: b.txt for \docs\a.txt becomes
    // \docs\b.txt. At the root the parent is emptied first, or the path would start with two
    // backslashes.
    if (target[0] != u'\\') {
        std::u16string parent, last;
        split_path(fcb.path, parent, last);
        target = (parent == u"\\" ? u"" : parent) + u"\\" + target;
    }
    while (target.size() > 1 && target.back() == u'\\') target.pop_back();
    std::u16string parent_path, last;
    if (!split_path(target, parent_path, last) || !valid_long_name(last))
        return STATUS_OBJECT_NAME_INVALID;
    // Compares with the closing backslash included: \a may not go to \a\b, but \ab is allowed
    // because it merely starts alike.
    if (fcb.entry.is_dir() && (target.size() > fcb.path.size() &&
                               names_equal(std::u16string_view(target).substr(0, fcb.path.size() + 1),
                                           fcb.path + u"\\")))
        return STATUS_INVALID_PARAMETER;  // a folder into itself
    FatEntry parent;
    NTSTATUS status = m.fat->lookup(request, parent_path, parent);
    if (!NT_SUCCESS(status) || !parent.is_dir()) return STATUS_OBJECT_PATH_NOT_FOUND;
    status = fat_host_file_name(m, parent.dir_id(), last, ccb.caller);
    if (!NT_SUCCESS(status)) return status;
    FatEntry existing;
    status = m.fat->find(request, parent.dir_id(), last, existing);
    // The name may lead back to the entry being renamed, as when only its case changes from readme
    // to README. That is no collision, and the entry must not be removed as a replaced one.
    const bool same = NT_SUCCESS(status) && existing.dir == fcb.entry.dir &&
                      existing.slot == fcb.entry.slot;
    if (NT_SUCCESS(status) && !same) {
        if (!r.ReplaceIfExists) return STATUS_OBJECT_NAME_COLLISION;
        if (!NT_SUCCESS(fat_host_file_change(m, existing, ccb.caller))) return STATUS_ACCESS_DENIED;
        // An entry in fcbs still has file objects, and removing it would leave their Fcb on a slot
        // that is no longer its own.
        if (existing.is_dir() || (existing.attributes & fat_attr_read_only) ||
            m.fcbs.count({existing.dir, existing.slot}))
            return STATUS_ACCESS_DENIED;
        status = m.fat->remove(request, existing);
        if (!NT_SUCCESS(status)) return status;
    } else if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
        return status;
    }
    // Taken now because the rename updates dir and slot in fcb.entry, and the old key is needed to
    // find the Fcb afterwards.
    const std::pair<std::uint32_t, std::uint32_t> old_key{fcb.entry.dir, fcb.entry.slot};
    status = m.fat->rename(request, fcb.entry, parent.dir_id(), last);
    if (!NT_SUCCESS(status)) return status;
    auto it = m.fcbs.find(old_key);
    if (it != m.fcbs.end()) {
        // The owner is moved out before the erase, so the Fcb stays at its address and the
        // pointers in the open Ccbs remain good. This also works when the key has not changed.
        std::unique_ptr<Fcb> moved = std::move(it->second);
        m.fcbs.erase(it);
        m.fcbs[{fcb.entry.dir, fcb.entry.slot}] = std::move(moved);
    }
    fcb.path = (parent_path == u"\\" ? u"" : parent_path) + u"\\" + last;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS fat_set_information(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = location->FileObject;
    Ccb* ccb = ccb_of(m, file);
    if (!ccb) return fat_complete(irp, STATUS_INVALID_PARAMETER);
    Fcb& fcb = *ccb->fcb;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    const ULONG length = location->Parameters.SetFile.Length;
    NTSTATUS status = STATUS_INFO_LENGTH_MISMATCH;
    const auto information_class = location->Parameters.SetFile.FileInformationClass;
    // The position belongs to the file object and alters nothing on the volume, so it is exempt
    // from the host files' rules.
    if (information_class != FilePositionInformation &&
        !NT_SUCCESS(fat_host_file_change(m, fcb.entry, ccb->caller)))
        return fat_complete(irp, STATUS_ACCESS_DENIED);
    switch (information_class) {
    case FileBasicInformation:
        if (auto* r = record<FILE_BASIC_INFORMATION>(buffer, length))
            status = fcb.volume ? STATUS_INVALID_PARAMETER : set_basic(m, request, fcb, *r);
        break;
    case FileDispositionInformation:
        if (auto* r = record<FILE_DISPOSITION_INFORMATION>(buffer, length))
            status = set_disposition(m, request, file, *ccb, r->DeleteFile);
        break;
    case FilePositionInformation:
        if (auto* r = record<FILE_POSITION_INFORMATION>(buffer, length)) {
            file->CurrentByteOffset = r->CurrentByteOffset;
            status = r->CurrentByteOffset.QuadPart < 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
        }
        break;
    case FileEndOfFileInformation:
    case FileAllocationInformation:
        if (auto* r = record<FILE_END_OF_FILE_INFORMATION>(buffer, length)) {
            const LONGLONG size = r->EndOfFile.QuadPart;
            // An allocation at or above the file's size is accepted without effect, while a
            // smaller one cuts the file. For a 1000-byte file, 4096 changes nothing and 500 sets
            // the size to 500.
            const bool allocation =
                location->Parameters.SetFile.FileInformationClass == FileAllocationInformation;
            if (fcb.volume || fcb.entry.is_dir() || size < 0) status = STATUS_INVALID_PARAMETER;
            else if (!file->WriteAccess) status = STATUS_ACCESS_DENIED;
            else if (allocation && static_cast<std::uint64_t>(size) >= fcb.entry.size) status = STATUS_SUCCESS;
            else status = m.fat->set_size(request, fcb.entry, static_cast<std::uint64_t>(size));
        }
        break;
    case FileRenameInformation:
        if (buffer && length >= offsetof(FILE_RENAME_INFORMATION, FileName)) {
            std::lock_guard tables(m.mutex);  // the FCBs are looked up and moved
            status = rename_file(m, request, *ccb, *static_cast<FILE_RENAME_INFORMATION*>(buffer),
                                 length);
        }
        break;
    default: status = STATUS_INVALID_INFO_CLASS;
    }
    return fat_complete(irp, status);
}

namespace {

// Counted from the offset of FileName rather than with sizeof, since the name runs on past the
// structure's declared end.
ULONG entry_size(const FatEntry& e) {
    return static_cast<ULONG>(offsetof(FILE_BOTH_DIR_INFORMATION, FileName) +
                              e.name.size() * sizeof(WCHAR));
}

// Clears only the fixed part and lays the name behind it without a terminator. The caller must
// have made sure that entry_size bytes are free at r. NextEntryOffset stays 0 until a following
// record is written.
void fill_entry(FatFileSystem::Mount& m, const FatEntry& e, std::size_t index,
                FILE_BOTH_DIR_INFORMATION* r) {
    std::memset(r, 0, offsetof(FILE_BOTH_DIR_INFORMATION, FileName));
    r->FileIndex = static_cast<ULONG>(index);
    r->CreationTime.QuadPart = e.creation;
    r->LastAccessTime.QuadPart = e.last_access;
    r->LastWriteTime.QuadPart = r->ChangeTime.QuadPart = e.last_write;
    r->EndOfFile.QuadPart = e.size;
    r->AllocationSize.QuadPart = static_cast<LONGLONG>(allocated(m, e));
    r->FileAttributes = file_attributes(e);
    r->FileNameLength = static_cast<ULONG>(e.name.size() * sizeof(WCHAR));
    // The short name is given only when it differs from the long one, even in case alone:
    // README.TXT gets none, readme.txt does.
    if (!names_equal(e.name, e.short_name) || e.name != e.short_name) {
        const std::size_t n = std::min<std::size_t>(e.short_name.size(), 12);
        std::memcpy(r->ShortName, e.short_name.data(), n * sizeof(WCHAR));
        r->ShortNameLength = static_cast<CCHAR>(n * sizeof(WCHAR));
    }
    std::memcpy(r->FileName, e.name.data(), r->FileNameLength);
}

}  // namespace

// The first query on a handle lists the folder and keeps the matches in the Ccb; later ones go on
// from next. Until a restart the handle therefore sees the folder as it was then, and a pattern
// given to a later query is not looked at.
NTSTATUS fat_directory_control(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    Ccb* ccb = ccb_of(m, location->FileObject);
    if (!ccb) return fat_complete(irp, STATUS_INVALID_PARAMETER);
    if (location->MinorFunction != IRP_MN_QUERY_DIRECTORY)
        return fat_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    const auto& q = location->Parameters.QueryDirectory;
    if (ccb->fcb->volume || !ccb->fcb->entry.is_dir())
        return fat_complete(irp, STATUS_INVALID_PARAMETER);
    if (q.FileInformationClass != FileBothDirectoryInformation)
        return fat_complete(irp, STATUS_INVALID_INFO_CLASS);
    // The listing is read without the tables' lock; the file object's own
    // state (its matches, where it is) changes only under it, so two queries
    // at once on one handle take turns there.
    std::unique_lock tables(m.mutex);
    const bool restart = location->Flags & SL_RESTART_SCAN;
    bool first = !ccb->listed || restart;
    if (first) {
        tables.unlock();
        std::vector<FatEntry> all;
        const NTSTATUS status = m.fat->list(request, ccb->fcb->entry.dir_id(), all);
        if (!NT_SUCCESS(status)) return fat_complete(irp, status);
        const std::u16string pattern = q.FileName && q.FileName->Length
            ? std::u16string(q.FileName->Buffer, q.FileName->Length / sizeof(WCHAR)) : u"*";
        std::vector<FatEntry> found;
        for (FatEntry& e : all)
            if (win32::matches_pattern(pattern, e.name) || win32::matches_pattern(pattern, e.short_name))
                found.push_back(std::move(e));
        tables.lock();
        // Tested again because the lock was free meanwhile: without this, a second query that also
        // began as the first would reset next and return entries already handed out.
        if (!ccb->listed || restart) {
            ccb->found = std::move(found);
            ccb->listed = true;
            ccb->next = 0;
        } else {
            first = false;  // a query beside this one listed first: this one goes on from there
        }
    }
    if (const auto& hold = listing_hold()) hold();
    // The variable first tells a pattern that matched nothing from a listing that has simply come
    // to its end.
    if (ccb->next >= ccb->found.size())
        return fat_complete(irp, first ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES);
    auto* out = static_cast<std::uint8_t*>(irp->UserBuffer);
    ULONG used = 0;
    FILE_BOTH_DIR_INFORMATION* previous = nullptr;
    while (ccb->next < ccb->found.size()) {
        const FatEntry& e = ccb->found[ccb->next];
        // Records start on 8-byte boundaries: after one that ends at 106 the next begins at 112.
        const ULONG at = (used + 7) & ~7u;
        // An entry that does not fit keeps its place, as next has not moved, and opens the
        // following reply.
        if (!out || at + entry_size(e) > q.Length) break;
        auto* r = reinterpret_cast<FILE_BOTH_DIR_INFORMATION*>(out + at);
        fill_entry(m, e, ccb->next, r);
        if (previous) previous->NextEntryOffset = static_cast<ULONG>(reinterpret_cast<std::uint8_t*>(r) -
                                                                     reinterpret_cast<std::uint8_t*>(previous));
        previous = r;
        used = at + entry_size(e);
        ++ccb->next;
        if (location->Flags & SL_RETURN_SINGLE_ENTRY) break;
    }
    // Not even one record fitted, so the same entry can be asked for again with a larger buffer.
    if (!previous) return fat_complete(irp, STATUS_BUFFER_OVERFLOW);
    return fat_complete(irp, STATUS_SUCCESS, used);
}

NTSTATUS fat_volume_information(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    const ULONG length = location->Parameters.QueryFile.Length;
    const FatGeometry& g = m.fat->geometry();
    // The length and class are read through the QueryFile member, as they lie at the same place
    // for a volume query. The cast to int lets the switch use the volume classes, which have their
    // own enumeration.
    switch (static_cast<int>(location->Parameters.QueryFile.FileInformationClass)) {
    case FileFsVolumeInformation: {
        constexpr ULONG fixed = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
        if (!buffer || length < fixed) return fat_complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        const std::u16string label = m.fat->label(request);
        auto* r = static_cast<FILE_FS_VOLUME_INFORMATION*>(buffer);
        std::memset(r, 0, fixed);
        r->VolumeSerialNumber = g.serial;
        r->VolumeLabelLength = static_cast<ULONG>(label.size() * sizeof(WCHAR));
        // Only what fits is copied while VolumeLabelLength keeps the full length, so the caller
        // can tell that the label was cut.
        const ULONG room = std::min(r->VolumeLabelLength, length - fixed);
        std::memcpy(static_cast<std::uint8_t*>(buffer) + fixed, label.data(), room);
        return fat_complete(irp, room < r->VolumeLabelLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS,
                            fixed + room);
    }
    case FileFsSizeInformation: {
        auto* r = record<FILE_FS_SIZE_INFORMATION>(buffer, length);
        if (!r) return fat_complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        r->TotalAllocationUnits.QuadPart = g.cluster_count;
        r->AvailableAllocationUnits.QuadPart = m.fat->free_clusters();
        r->SectorsPerAllocationUnit = g.sectors_per_cluster;
        r->BytesPerSector = fat_sector_bytes;
        return fat_complete(irp, STATUS_SUCCESS, sizeof *r);
    }
    case FileFsFullSizeInformation: {
        auto* r = record<FILE_FS_FULL_SIZE_INFORMATION>(buffer, length);
        if (!r) return fat_complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        r->TotalAllocationUnits.QuadPart = g.cluster_count;
        r->CallerAvailableAllocationUnits.QuadPart = m.fat->free_clusters();
        r->ActualAvailableAllocationUnits.QuadPart = m.fat->free_clusters();
        r->SectorsPerAllocationUnit = g.sectors_per_cluster;
        r->BytesPerSector = fat_sector_bytes;
        return fat_complete(irp, STATUS_SUCCESS, sizeof *r);
    }
    case FileFsAttributeInformation: {
        constexpr ULONG fixed = offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);
        if (!buffer || length < fixed) return fat_complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        const std::u16string name = g.type == FatType::fat32 ? u"FAT32" : u"FAT";
        auto* r = static_cast<FILE_FS_ATTRIBUTE_INFORMATION*>(buffer);
        r->FileSystemAttributes = 0x2 | 0x4;  // case preserved, Unicode on disk
        r->MaximumComponentNameLength = static_cast<LONG>(fat_max_name);
        r->FileSystemNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
        const ULONG room = std::min(r->FileSystemNameLength, length - fixed);
        std::memcpy(static_cast<std::uint8_t*>(buffer) + fixed, name.data(), room);
        return fat_complete(irp, room < r->FileSystemNameLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS,
                            fixed + room);
    }
    default: return fat_complete(irp, STATUS_INVALID_INFO_CLASS);
    }
}

namespace {

// Lists the file's runs of clusters from the starting VCN on. Input comes through Type3InputBuffer
// and output goes to UserBuffer, each checked for presence and size before use.
NTSTATUS retrieval_pointers(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp,
                            const Fcb& fcb) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const auto& p = location->Parameters.FileSystemControl;
    if (fcb.volume) return fat_complete(irp, STATUS_INVALID_PARAMETER);
    if (!p.Type3InputBuffer || p.InputBufferLength < sizeof(STARTING_VCN_INPUT_BUFFER))
        return fat_complete(irp, STATUS_INVALID_PARAMETER);
    STARTING_VCN_INPUT_BUFFER in;
    std::memcpy(&in, p.Type3InputBuffer, sizeof in);
    if (in.StartingVcn.QuadPart < 0) return fat_complete(irp, STATUS_INVALID_PARAMETER);
    // The structure's size already includes one extent, so at least one fits below and the caller
    // makes progress with each call.
    if (!irp->UserBuffer || p.OutputBufferLength < sizeof(RETRIEVAL_POINTERS_BUFFER))
        return fat_complete(irp, STATUS_BUFFER_TOO_SMALL);
    std::vector<FatExtent> extents;
    const NTSTATUS status = m.fat->extents(
        request, fcb.entry, static_cast<std::uint64_t>(in.StartingVcn.QuadPart), extents);
    if (!NT_SUCCESS(status)) return fat_complete(irp, status);
    if (extents.empty()) return fat_complete(irp, STATUS_END_OF_FILE);
    constexpr ULONG header = offsetof(RETRIEVAL_POINTERS_BUFFER, Extents);
    constexpr ULONG each = sizeof(RETRIEVAL_POINTERS_BUFFER::Extents[0]);
    // Whole extents only: with a header and extents of 16 bytes each, 64 bytes of output hold
    // three.
    std::size_t n = std::min<std::size_t>(extents.size(), (p.OutputBufferLength - header) / each);
    if (m.extent_cap) n = std::min<std::size_t>(n, m.extent_cap);
    auto* out = static_cast<RETRIEVAL_POINTERS_BUFFER*>(irp->UserBuffer);
    out->ExtentCount = static_cast<ULONG>(n);
    out->StartingVcn.QuadPart = in.StartingVcn.QuadPart;
    for (std::size_t i = 0; i < n; ++i) {
        // NextVcn is the first cluster after the run: one at VCN 4 with 3 clusters gives 7. After
        // STATUS_BUFFER_OVERFLOW the caller can go on with the last NextVcn as its new start.
        out->Extents[i].NextVcn.QuadPart = static_cast<LONGLONG>(extents[i].vcn + extents[i].count);
        out->Extents[i].Lcn.QuadPart = static_cast<LONGLONG>(extents[i].lcn);
    }
    return fat_complete(irp, n < extents.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS,
                        header + n * each);
}

}  // namespace

NTSTATUS fat_fs_control(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = location->FileObject;
    Ccb* ccb = ccb_of(m, file);
    if (!ccb || location->MinorFunction != IRP_MN_USER_FS_REQUEST)
        return fat_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // Held to the end, so testing the lock or the handle count and acting on it are one step to
    // other requests.
    std::lock_guard tables(m.mutex);
    const ULONG code = location->Parameters.FileSystemControl.FsControlCode;
    // Only the volume's own open takes it: a file's handle locks, unlocks and
    // dismounts nothing, whoever opened it.
    const bool takes_volume =
        code == FSCTL_LOCK_VOLUME || code == FSCTL_UNLOCK_VOLUME || code == FSCTL_DISMOUNT_VOLUME;
    if (takes_volume && !ccb->fcb->volume) return fat_complete(irp, STATUS_INVALID_PARAMETER);
    // The volume's own open takes it only when opened to read or write it.
    if (takes_volume && irp->RequestorMode == UserMode && !file->ReadAccess && !file->WriteAccess)
        return fat_complete(irp, STATUS_ACCESS_DENIED);
    switch (code) {
    case FSCTL_LOCK_VOLUME:
        // The caller's own handle counts as one, so a higher count means that something else is
        // open.
        if (m.locker || m.handles > 1) return fat_complete(irp, STATUS_ACCESS_DENIED);
        m.locker = file;
        return fat_complete(irp, STATUS_SUCCESS);
    case FSCTL_UNLOCK_VOLUME:
        // The lock belongs to the file object that took it: another open of the volume cannot
        // release it.
        if (m.locker != file) return fat_complete(irp, STATUS_NOT_LOCKED);
        m.locker = nullptr;
        return fat_complete(irp, STATUS_SUCCESS);
    case FSCTL_DISMOUNT_VOLUME: {
        // With or without the lock: open handles fail from now on (the lock's
        // holder may still unlock) and the next open mounts the volume afresh.
        m.dismounted = true;
        KIRQL irql;
        IoAcquireVpbSpinLock(&irql);
        // The VPB is detached only while it still names our device, so a mount that has taken it
        // over is left alone.
        if (m.vpb->DeviceObject == m.device) {
            m.vpb->DeviceObject = nullptr;
            m.vpb->Flags &= ~VPB_MOUNTED;
        }
        IoReleaseVpbSpinLock(irql);
        return fat_complete(irp, STATUS_SUCCESS);
    }
    case FSCTL_GET_RETRIEVAL_POINTERS: return retrieval_pointers(m, request, irp, *ccb->fcb);
    default: return fat_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The hook runs in fat_directory_control with `mutex` held, before entries are copied, so it must
// not take that mutex itself. An empty function removes it. No lock guards the assignment, so set
// it while no directory query runs.
void set_listing_hold(std::function<void()> hold) { listing_hold() = std::move(hold); }

}  // namespace machine
