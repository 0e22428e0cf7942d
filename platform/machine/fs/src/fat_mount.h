#pragma once
// One mounted FAT volume as the driver's request routines see it: the
// engine, the opens of each file (FCB) and each file object (CCB), the lock
// and the dismount.
//
// Two locks. `volume` orders the requests: one that may change the volume
// (a write, a set, an open that may create or replace, a cleanup that
// deletes, a control) holds it alone; one that only reads (a read, a query,
// a listing, an open of what exists, a plain cleanup) shares it with the
// other readers. `mutex` guards the tables (FCBs, CCBs, counts, the lock,
// the dismount, each file object's listing): every request holds it only
// while it looks at or changes a table, so a close (which holds it alone)
// or a device control never waits for a change of the volume to end.

#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "machine/fat_file_system.h"
#include "machine/fat_volume.h"
#include "nt/file_information.h"

namespace machine {

// The volume device below: synchronous reads and writes at the time of the call.
class LowerIo : public SectorIo {
public:
    explicit LowerIo(PDEVICE_OBJECT lower) : lower_(lower) {}
    NTSTATUS read(std::uint64_t offset, void* data, std::uint32_t bytes) override;
    NTSTATUS write(std::uint64_t offset, const void* data, std::uint32_t bytes) override;
    // The file system keeps nothing back, so a flush of a file or the volume
    // is a flush of the device below: the disk's write cache empties.
    NTSTATUS flush();

private:
    NTSTATUS transfer(UCHAR major, std::uint64_t offset, void* data, std::uint32_t bytes);
    PDEVICE_OBJECT lower_;
};

// Everything open under one name; `entry` is the directory entry as last written.
struct Fcb {
    FatEntry entry;
    std::u16string path;  // from the volume's root, as opened or renamed
    SHARE_ACCESS share{};
    ULONG handles = 0;       // until cleanup
    ULONG file_objects = 0;  // until close
    bool delete_pending = false;
    // A caller that is neither the system nor an administrator asked for the
    // pending delete (a host file's is then never carried out).
    bool delete_by_user = false;
    bool volume = false;     // the volume itself (an open without a name)
};

// Whose the host files are: the system's and the administrators', not an
// ordinary user's (fat_host_files.cpp).
enum class HostFileCaller { system, user };

// One file object's own state.
struct Ccb {
    Fcb* fcb = nullptr;
    bool no_buffering = false;
    bool write_through = false;  // every write is flushed to the disk before it completes
    bool delete_on_close = false;
    // Who opened it: the I/O manager's caller of the open, whose changes of a
    // host file through this file object are judged as its own.
    HostFileCaller caller = HostFileCaller::system;
    bool listed = false;  // a directory query ran: `found` holds its matches
    std::vector<FatEntry> found;
    std::size_t next = 0;
};

// A readers-writer lock that lets a waiting writer in before readers that
// come after it, so a steady stream of readers cannot hold a change off.
class VolumeLock {
public:
    VolumeLock() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~VolumeLock() { pthread_rwlock_destroy(&lock_); }
    VolumeLock(const VolumeLock&) = delete;
    VolumeLock& operator=(const VolumeLock&) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

struct FatFileSystem::Mount {
    FatFileSystem* fs = nullptr;
    PDEVICE_OBJECT device = nullptr;  // our volume device
    PDEVICE_OBJECT real = nullptr;    // the volume device mounted on, referenced
    PDEVICE_OBJECT lower = nullptr;   // the top of its stack
    PVPB vpb = nullptr;
    std::uint64_t length = 0;
    std::unique_ptr<LowerIo> io;
    std::unique_ptr<FatVolume> fat;

    VolumeLock volume;
    std::mutex mutex;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<Fcb>> fcbs;  // by entry slot
    std::vector<std::unique_ptr<Fcb>> orphans;  // deleted while file objects remain
    std::unique_ptr<Fcb> root_fcb;
    std::unique_ptr<Fcb> volume_fcb;
    std::map<Ccb*, std::unique_ptr<Ccb>> ccbs;
    ULONG handles = 0;
    ULONG file_objects = 0;
    PFILE_OBJECT locker = nullptr;
    bool dismounted = false;
    std::uint32_t extent_cap = 0;
};

// Extension of every device the driver makes.
struct FatExtension {
    FatFileSystem* fs;
    FatFileSystem::Mount* mount;  // null on the control device
};

NTSTATUS fat_complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
std::int64_t fat_now();

// Request routines, called with `volume` held (shared for the reading ones)
// and not `mutex`; `request` is the engine's for this request. Each
// completes the IRP.
NTSTATUS fat_create(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp);
NTSTATUS fat_cleanup(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp);
NTSTATUS fat_read_write(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp);
NTSTATUS fat_query_information(FatFileSystem::Mount& m, PIRP irp);
NTSTATUS fat_set_information(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp);
NTSTATUS fat_directory_control(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp);
NTSTATUS fat_volume_information(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp);
NTSTATUS fat_fs_control(FatFileSystem::Mount& m, FatVolume::Request& request, PIRP irp);

// The host files' rules (fat_host_files.cpp): STATUS_ACCESS_DENIED for a
// change of a guarded host file at a volume's root by an ordinary user at any
// time, and by anyone while the file locker's switch is on: an open that asks
// to change it (mapped `access`, the disposition, delete on close), a change
// through a handle (a write, a set of any information but the position; the
// handle's opener is the caller), or a name that would become one (a create,
// a rename onto it); else STATUS_SUCCESS.
HostFileCaller fat_host_file_caller(PIRP irp);
NTSTATUS fat_host_file_open(const FatFileSystem::Mount& m, const FatEntry& entry,
                            ACCESS_MASK access, ULONG disposition, ULONG options,
                            HostFileCaller caller);
NTSTATUS fat_host_file_change(const FatFileSystem::Mount& m, const FatEntry& entry,
                              HostFileCaller caller);
NTSTATUS fat_host_file_name(const FatFileSystem::Mount& m, std::uint32_t dir,
                            std::u16string_view name, HostFileCaller caller);
// At the last close of a file whose delete is pending: true (and a line in
// the kernel log) when it is a guarded host file the rules keep now.
bool fat_host_file_keeps(const FatFileSystem::Mount& m, const Fcb& fcb);

// STATUS_DIRECTORY_NOT_EMPTY for a folder that holds anything (a listing's
// failure as it is), else STATUS_SUCCESS (a file too).
NTSTATUS fat_folder_empty(FatFileSystem::Mount& m, FatVolume::Request& request, const FatEntry& e);

// Drops a file object's CCB (and its FCB with the last one); called with
// `mutex` held, true when the mount has no file objects left.
bool fat_close(FatFileSystem::Mount& m, PFILE_OBJECT file);

}  // namespace machine
