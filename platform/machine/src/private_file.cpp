// Owner-only files made or replaced through a new file renamed into place.

#include "machine/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "machine/folder_steps.h"

namespace machine {
namespace {

const std::string stage_infix = ".private-";

// The folder `path` lies in, as its path leads now: every later step is
// taken in it, whatever the path leads to by then.
Descriptor open_parent(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    return Descriptor(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A new owner-only file beside a file, in its folder, for a rename over it.
struct Staged {
    int folder = -1;  // borrowed
    std::string name;
    int fd = -1;
};

Staged stage_beside(int folder, const std::string& file) {
    Staged staged{folder, file + stage_infix + std::to_string(::getpid()), -1};
    ::unlinkat(folder, staged.name.c_str(), 0);  // an earlier try's that died on the way
    staged.fd = create_private_file(folder, staged.name.c_str());
    return staged;
}

// Ends a staged file that did not take the name: closed and removed, errno kept.
void drop(Staged& staged) {
    const int failure = errno;
    ::close(staged.fd);
    ::unlinkat(staged.folder, staged.name.c_str(), 0);
    errno = failure;
}

bool write_all(int fd, const std::byte* data, std::size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n, size -= std::size_t(n), at += n;
    }
    return true;
}

// Copies [from, end) of `in` to the same place in `out`. The registry's
// file holds secrets its keys keep, so the buffer is wiped on the way out.
bool copy_range(int in, int out, off_t from, off_t end) {
    std::byte buffer[65536];
    bool copied = true;
    for (off_t at = from; at < end;) {
        const ssize_t n = ::pread(in, buffer, std::size_t(std::min<off_t>(off_t(sizeof buffer), end - at)), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            copied = n == 0;  // 0: the file ended sooner
            break;
        }
        if (!write_all(out, buffer, std::size_t(n), at)) {
            copied = false;
            break;
        }
        at += n;
    }
    const int failure = errno;
    ::explicit_bzero(buffer, sizeof buffer);
    errno = failure;
    return copied;
}

// Copies `in` (`size` bytes) to `out`, its holes left holes.
bool copy_sparse(int in, int out, off_t size) {
    for (off_t at = 0; at < size;) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole past `at`
        if (data < 0) return copy_range(in, out, at, size) && ::ftruncate(out, size) == 0;
        off_t end = ::lseek(in, data, SEEK_HOLE);
        if (end < 0 || end > size) end = size;
        if (!copy_range(in, out, data, end)) return false;
        at = end;
    }
    return ::ftruncate(out, size) == 0;
}

// A read lease on the file, held while it is copied: refused while some
// process holds the file open for writing, and broken (not dropped: the
// opener waits) when one opens it for writing while the lease is held. The
// break is looked for, not signalled: nobody is told.
enum class Lease { held, refused, unavailable };

Lease take_lease(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN ? Lease::refused : Lease::unavailable;
    ::fcntl(fd, F_SETOWN, 0);
    return Lease::held;
}

bool lease_unbroken(int fd) { return ::fcntl(fd, F_GETLEASE) == F_RDLCK; }

// The copies a killed try left beside `file` in `folder`, whatever their pid.
void remove_stale_stages(int folder, const std::string& file) {
    const std::string prefix = file + stage_infix;
    const int listed = ::dup(folder);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0) ::close(listed);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir))
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) stale.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : stale) ::unlinkat(folder, name.c_str(), 0);
}

// The copy in `staged` takes the file's name, unless a writer opened the
// file meanwhile: then the file is put back (the writer holds it, and would
// write to an inode no name leads to) and false is returned.
bool swap_in(Staged& staged, int fd, const std::string& file, bool leased) {
    if (::fsync(staged.fd) != 0 ||
        ::renameat2(staged.folder, staged.name.c_str(), staged.folder, file.c_str(), RENAME_EXCHANGE) != 0) {
        drop(staged);
        return false;
    }
    const bool kept = !leased || lease_unbroken(fd);
    if (!kept) ::renameat2(staged.folder, staged.name.c_str(), staged.folder, file.c_str(), RENAME_EXCHANGE);
    ::close(staged.fd);
    ::unlinkat(staged.folder, staged.name.c_str(), 0);  // the old file, or the copy put back
    errno = EBUSY;
    return kept;
}

}  // namespace

int create_private_file(int at, const char* name) {
    const int fd = ::openat(at, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && ::fchmod(fd, 0600) != 0) {  // whatever the umask took away
        const int failure = errno;
        ::close(fd);
        ::unlinkat(at, name, 0);
        errno = failure;
        return -1;
    }
    return fd;
}

bool write_private_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    const Descriptor folder = open_parent(path);
    if (!folder.valid()) return false;
    Staged staged = stage_beside(folder.get(), path.filename().string());
    if (staged.fd < 0) return false;
    if (!write_all(staged.fd, bytes.data(), bytes.size(), 0) || ::fsync(staged.fd) != 0 ||
        ::renameat(folder.get(), staged.name.c_str(), folder.get(), path.filename().c_str()) != 0) {
        drop(staged);
        return false;
    }
    ::close(staged.fd);
    return true;
}

Privacy make_private(const std::filesystem::path& path, std::string& why) {
    const Descriptor folder = open_parent(path);
    if (!folder.valid()) return Privacy::kept;
    const std::string file = path.filename().string();
    remove_stale_stages(folder.get(), file);
    const int fd = ::openat(folder.get(), file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Privacy::kept;
    struct stat st{};
    Privacy result = Privacy::kept;
    const char* open_elsewhere = " is open for writing in another process: made owner-only where it "
                                 "stands, and a descriptor opened on it earlier still reads it";
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 077)) {
        result = Privacy::kept;
    } else if (::geteuid() != 0 && st.st_uid != ::geteuid()) {
        result = Privacy::left;
    } else if (const Lease lease = take_lease(fd); lease == Lease::refused) {
        why = path.string() + open_elsewhere;
        result = Privacy::in_place;
    } else {
        Staged staged = stage_beside(folder.get(), file);
        const bool same_owner = staged.fd >= 0 && (::geteuid() != 0 || ::fchown(staged.fd, st.st_uid, st.st_gid) == 0);
        const bool copied = same_owner && copy_sparse(fd, staged.fd, st.st_size);
        if (staged.fd >= 0 && !copied) drop(staged);
        if (copied && swap_in(staged, fd, file, lease == Lease::held)) {
            result = Privacy::replaced;
        } else if (copied && errno == EBUSY) {
            why = path.string() + open_elsewhere;
            result = Privacy::in_place;
        } else {
            why = path.string() + " could not be copied (" + std::strerror(errno) +
                  "): made owner-only where it stands, and a descriptor opened on it earlier still reads it";
            result = Privacy::in_place;
        }
        if (lease == Lease::held) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    if (result == Privacy::in_place) (void)::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
    return result;
}

}  // namespace machine
