// The host files as the FAT file system keeps them: they are the system's,
// so a caller that is neither the system nor an administrator reads them and
// their attributes and changes nothing of them, whatever the file locker's
// switch; while the switch is on, nobody changes them. Each change is judged
// when it is made (an open, a write, a set of information, a delete at the
// last close), the entry a name found deciding, so short names and any case
// are alike.

#include "fat_mount.h"
#include "machine/rsvlock_driver.h"
#include "nt/caller.h"
#include "nt/debug.h"
#include "win32/files.h"
#include "win32/security.h"

namespace machine {
namespace {

constexpr ACCESS_MASK changing_access = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE |
                                        FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | WRITE_DAC |
                                        WRITE_OWNER;

bool locked(const FatFileSystem::Mount& m) {
    const RsvlockDriver* locker = m.fs ? m.fs->locker_driver() : nullptr;
    return locker && locker->locked();
}

bool guarded(const FatEntry& entry) {
    return !entry.root && entry.dir == 0 && RsvlockDriver::guards(entry.name);
}

// What the system's own ACL on a host file leaves `caller`: nothing to
// change unless it is the system's or an administrator's; then the switch.
NTSTATUS decide(const FatFileSystem::Mount& m, HostFileCaller caller) {
    return caller == HostFileCaller::user || locked(m) ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

// The name a create or rename makes: the platform drops trailing dots and
// spaces from a last component.
std::u16string_view made_name(std::u16string_view name) {
    while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.remove_suffix(1);
    return name;
}

}  // namespace

HostFileCaller fat_host_file_caller(PIRP irp) {
    if (irp->RequestorMode == KernelMode) return HostFileCaller::system;
    const nt::CallerContext caller = nt::current_caller();
    return caller.local_system || caller.load_driver_privilege ? HostFileCaller::system
                                                               : HostFileCaller::user;
}

NTSTATUS fat_host_file_open(const FatFileSystem::Mount& m, const FatEntry& entry,
                            ACCESS_MASK access, ULONG disposition, ULONG options,
                            HostFileCaller caller) {
    const bool changes = (access & changing_access) || disposition == FILE_SUPERSEDE ||
                         disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF ||
                         (options & FILE_DELETE_ON_CLOSE);
    return changes ? fat_host_file_change(m, entry, caller) : STATUS_SUCCESS;
}

NTSTATUS fat_host_file_change(const FatFileSystem::Mount& m, const FatEntry& entry,
                              HostFileCaller caller) {
    return guarded(entry) ? decide(m, caller) : STATUS_SUCCESS;
}

NTSTATUS fat_host_file_name(const FatFileSystem::Mount& m, std::uint32_t dir,
                            std::u16string_view name, HostFileCaller caller) {
    return dir == 0 && RsvlockDriver::guards(made_name(name)) ? decide(m, caller) : STATUS_SUCCESS;
}

bool fat_host_file_keeps(const FatFileSystem::Mount& m, const Fcb& fcb) {
    if (fcb.volume || !guarded(fcb.entry)) return false;
    const HostFileCaller by =
        fcb.delete_by_user ? HostFileCaller::user : HostFileCaller::system;
    if (NT_SUCCESS(decide(m, by))) return false;
    DbgPrint("FAT: %ws kept: its pending delete met the host files' guard at the last close\n",
             fcb.path.c_str());
    return true;
}

void FatFileSystem::set_locker_driver(std::shared_ptr<const RsvlockDriver> locker) {
    std::lock_guard lock(mutex_);
    locker_ = std::move(locker);
}

}  // namespace machine
