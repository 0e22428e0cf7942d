// Taking group and other bits off the machine's private host files.

#include "machine/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace machine {
namespace {

void owner_only(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) ::fchmod(fd, st.st_mode & 0700);
}

void owner_only(const std::filesystem::path& file, int flags) {
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    owner_only(fd);
    ::close(fd);
}

}  // namespace

void make_host_files_private(const Machine& machine) {
    const std::filesystem::path registry = machine.root() / "registry.db";
    owner_only(registry, O_RDWR | O_CREAT);  // an empty file is an empty store
    for (const char* journal : {"-wal", "-shm"}) owner_only(registry.string() + journal, O_RDONLY);
    if (const auto& low = machine.config().boot.low_memory; !low.empty()) owner_only(low, O_RDONLY);
}

}  // namespace machine
