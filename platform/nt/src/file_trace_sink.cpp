// The kernel host's log file: what a full disk refuses waits for room, and
// what does not fit the wait is counted and said.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "nt/debug.h"
#include "win32/file_syscalls.h"

namespace nt {

FileTraceSink::FileTraceSink(const std::filesystem::path& path)
    : FileTraceSink(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}

FileTraceSink::FileTraceSink(int fd) : fd_(fd) {}

std::unique_ptr<FileTraceSink> FileTraceSink::on_descriptor(int descriptor) {
    return std::unique_ptr<FileTraceSink>(new FileTraceSink(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0)));
}

FileTraceSink::~FileTraceSink() {
    if (fd_ >= 0) ::close(fd_);
}

void FileTraceSink::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    const auto put = [this](std::string_view bytes) -> long {
        for (;;) {
            const ssize_t n = win32::file_syscalls().pwrite(fd_, bytes.data(), bytes.size(), -1);
            if (n >= 0 || errno != EINTR) return n;
        }
    };
    held_.write_with(put);  // what waits goes first, when there is room now
    held_.keep(text);
    held_.write_with(put);
}

}  // namespace nt
