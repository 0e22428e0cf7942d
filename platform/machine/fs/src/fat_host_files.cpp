// The file locker's rules as the FAT file system keeps them: while its switch
// is on, the guarded host files at a volume's root are neither changed, cut,
// removed, renamed nor made, whatever the caller and however it named them
// (the entry a name found decides, so short names and any case are alike).

#include "fat_mount.h"
#include "machine/file_locker.h"
#include "win32/files.h"
#include "win32/security.h"

namespace machine {
namespace {

constexpr ACCESS_MASK changing_access = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE |
                                        FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | WRITE_DAC |
                                        WRITE_OWNER;

bool locked(const FatFileSystem::Mount& m) {
    const FileLocker* locker = m.fs ? m.fs->file_locker() : nullptr;
    return locker && locker->locked();
}

bool guarded(const FatEntry& entry) {
    return !entry.root && entry.dir == 0 && FileLocker::guards(entry.name);
}

// The name a create or rename makes: the platform drops trailing dots and
// spaces from a last component.
std::u16string_view made_name(std::u16string_view name) {
    while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.remove_suffix(1);
    return name;
}

}  // namespace

NTSTATUS fat_host_file_open(const FatFileSystem::Mount& m, const FatEntry& entry,
                            ACCESS_MASK access, ULONG disposition, ULONG options) {
    const bool changes = (access & changing_access) || disposition == FILE_SUPERSEDE ||
                         disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF ||
                         (options & FILE_DELETE_ON_CLOSE);
    return changes ? fat_host_file_change(m, entry) : STATUS_SUCCESS;
}

NTSTATUS fat_host_file_change(const FatFileSystem::Mount& m, const FatEntry& entry) {
    return guarded(entry) && locked(m) ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

NTSTATUS fat_host_file_name(const FatFileSystem::Mount& m, std::uint32_t dir,
                            std::u16string_view name) {
    return dir == 0 && FileLocker::guards(made_name(name)) && locked(m) ? STATUS_ACCESS_DENIED
                                                                       : STATUS_SUCCESS;
}

void FatFileSystem::set_file_locker(std::shared_ptr<const FileLocker> locker) {
    std::lock_guard lock(mutex_);
    locker_ = std::move(locker);
}

}  // namespace machine
