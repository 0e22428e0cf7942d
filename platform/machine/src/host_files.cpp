// The machine's private host files made the owner's alone at the kernel
// host's start, before anything of this boot opens them.

#include "machine/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine/private_file.h"

namespace machine {

std::vector<std::string> make_host_files_private(const Machine& machine) {
    const std::filesystem::path registry = machine.root() / "registry.db";
    // An empty file is an empty store: made here, it never exists with a
    // wider mode.
    if (const int fd = ::open(registry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
        (void)::fchmod(fd, 0600);
        ::close(fd);
    }
    std::vector<std::filesystem::path> files = {registry, registry.string() + "-wal", registry.string() + "-shm"};
    if (const auto& low = machine.config().boot.low_memory; !low.empty()) files.push_back(low);
    for (const auto& [number, disk] : machine.config().disks) files.push_back(disk.image);
    std::vector<std::string> said;
    for (const std::filesystem::path& file : files) {
        std::string why;
        if (make_private(file, why) == Privacy::in_place) said.push_back(why);
    }
    return said;
}

}  // namespace machine
