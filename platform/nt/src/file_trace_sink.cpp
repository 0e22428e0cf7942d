// The kernel host's log file: what a full disk refuses waits for room, and
// what does not fit the wait is counted and said.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nt/debug.h"
#include "win32/file_syscalls.h"

namespace nt {
namespace {

std::uint64_t lines_in(std::string_view text) {
    const auto ends = std::count(text.begin(), text.end(), '\n');
    return std::max<std::uint64_t>(1, std::uint64_t(ends));
}

}  // namespace

FileTraceSink::FileTraceSink(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}

FileTraceSink::~FileTraceSink() {
    if (fd_ >= 0) ::close(fd_);
}

void FileTraceSink::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    write_held();  // what waits goes first, when there is room now
    // Once lines were lost, later ones are too until the count is written,
    // so the count stands where the gap is.
    if (lost_lines_ == 0 && held_.size() + text.size() <= held_cap) held_.append(text);
    else lost_lines_ += lines_in(text);
    write_held();
}

bool FileTraceSink::write_held() {
    const auto put = [this](std::string& text) {
        while (!text.empty()) {
            const ssize_t n = win32::file_syscalls().pwrite(fd_, text.data(), text.size(), -1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            text.erase(0, std::size_t(n));  // the rest follows what went, even a part line
        }
        return true;
    };
    if (!put(held_)) return false;
    if (lost_lines_ == 0) return true;
    held_ = "[" + std::to_string(lost_lines_) + " lines lost: the disk was full]\n";
    lost_lines_ = 0;
    return put(held_);
}

}  // namespace nt
