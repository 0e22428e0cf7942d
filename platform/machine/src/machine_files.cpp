// The machine's private files checked and made the owner's alone at the
// kernel host's start, before anything of this boot opens them.

#include "machine/machine_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine/private_file.h"

namespace machine {
namespace {

// What a machine file found as something else is, or null when it is a
// file of its own (or missing: what needs it says so later). A second name
// of the file would let whoever holds it read or change the machine's
// bytes, and a copy made private would leave it behind with the old ones.
const char* not_a_file(const std::filesystem::path& file) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) return nullptr;
    if (S_ISLNK(st.st_mode)) return "a symbolic link";  // only as a link's target, resolved
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (!S_ISREG(st.st_mode)) return "no regular file";
    if (st.st_nlink > 1) return "a file with another name (a hard link)";
    return nullptr;
}

// The machine's file a name stands for. A link an administrator made (an
// image kept on another file system, say) is followed, and the file it
// leads to is the machine's, checked and made private where it is, as a
// file in place would be; `said` tells so. Empty, with `refused` set, when
// the name is a link that leads nowhere.
std::filesystem::path file_behind(const std::filesystem::path& name, std::vector<std::string>& said,
                                  std::string& refused) {
    struct stat st{};
    if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(name, ec);
    if (ec) {
        refused = name.string() + " is a symbolic link to nothing (" + ec.message() + ")";
        return {};
    }
    said.push_back(name.string() + " is a symbolic link: the machine's file is " + target.string() +
                   ", made the owner's alone there");
    return target;
}

}  // namespace

MachineFilesStart make_machine_files_private(const Machine& machine) {
    MachineFilesStart start;
    const std::filesystem::path registry = machine.root() / "registry.db";
    std::vector<std::filesystem::path> names = {registry, registry.string() + "-wal", registry.string() + "-shm"};
    if (const auto& low = machine.config().boot.low_memory; !low.empty()) names.push_back(low);
    for (const auto& [number, disk] : machine.config().disks) names.push_back(disk.image);
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::path& name : names) {
        const std::filesystem::path file = file_behind(name, start.said, start.refused);
        if (file.empty()) return start;
        if (const char* what = not_a_file(file)) {
            start.refused = (file == name ? name.string() : name.string() + " leads to " + file.string() + ", which") +
                            " is " + what + ", not a file of the machine's own: put the file itself in its place";
            return start;
        }
        files.push_back(file);
    }
    // An empty file is an empty store: made here, it never exists with a
    // wider mode.
    if (const int fd = create_private_file(AT_FDCWD, files.front().c_str()); fd >= 0) ::close(fd);
    for (const std::filesystem::path& file : files) {
        std::string why;
        if (make_private(file, why) == Privacy::in_place) start.said.push_back(why);
    }
    return start;
}

}  // namespace machine
