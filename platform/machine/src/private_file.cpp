// Owner-only files made or replaced through a new file renamed into place.

#include "machine/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace machine {
namespace {

// A new owner-only file beside `path`, for rename() over it.
struct Staged {
    std::filesystem::path name;
    int fd = -1;
};

Staged stage_beside(const std::filesystem::path& path) {
    Staged staged{path.string() + ".private-" + std::to_string(::getpid()), -1};
    ::unlink(staged.name.c_str());  // an earlier try's that died on the way
    staged.fd = ::open(staged.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (staged.fd >= 0 && ::fchmod(staged.fd, 0600) != 0) {  // whatever the umask took away
        ::close(staged.fd);
        staged.fd = -1;
    }
    return staged;
}

// Puts the staged file in `path`'s place once its bytes are on the disk;
// false (errno set, the staged file gone) when `written` is false or a step
// fails.
bool put_in_place(Staged& staged, const std::filesystem::path& path, bool written) {
    const bool done = written && ::fsync(staged.fd) == 0 && ::rename(staged.name.c_str(), path.c_str()) == 0;
    const int failure = errno;
    ::close(staged.fd);
    if (!done) ::unlink(staged.name.c_str());
    errno = failure;
    return done;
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

// True while some process holds `fd`'s file open for writing: a read lease
// is refused then.
bool open_for_writing_elsewhere(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

}  // namespace

bool write_private_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    Staged staged = stage_beside(path);
    if (staged.fd < 0) return false;
    return put_in_place(staged, path, write_all(staged.fd, bytes.data(), bytes.size(), 0));
}

Privacy make_private(const std::filesystem::path& path, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Privacy::kept;
    struct stat st{};
    Privacy result = Privacy::kept;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 077)) {
        result = Privacy::kept;
    } else if (::geteuid() != 0 && st.st_uid != ::geteuid()) {
        result = Privacy::left;
    } else if (open_for_writing_elsewhere(fd)) {
        why = path.string() + " is open for writing in another process: made owner-only where it "
                              "stands, and a descriptor opened on it earlier still reads it";
        result = Privacy::in_place;
    } else {
        Staged staged = stage_beside(path);
        const bool same_owner = staged.fd >= 0 && (::geteuid() != 0 || ::fchown(staged.fd, st.st_uid, st.st_gid) == 0);
        if (staged.fd >= 0 && put_in_place(staged, path, same_owner && copy_sparse(fd, staged.fd, st.st_size))) {
            result = Privacy::replaced;
        } else {
            why = path.string() + " could not be copied (" + std::strerror(errno) +
                  "): made owner-only where it stands, and a descriptor opened on it earlier still reads it";
            result = Privacy::in_place;
        }
    }
    if (result == Privacy::in_place) (void)::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
    return result;
}

}  // namespace machine
