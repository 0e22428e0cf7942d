// Session folders: the owner check, and the kernel host's remaking of a
// folder that is not its user's.

#include "machine/session_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace machine {

std::filesystem::path session_folder(const Machine& machine, std::uint32_t uid) {
    return machine.run_dir() / "sessions" / std::to_string(uid);
}

bool own_session_folder(const struct stat& st, std::uint32_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && !(st.st_mode & 077);
}

int remake_session_folder(const Machine& machine, std::uint32_t uid, std::uint32_t gid) {
    make_sessions_dir(machine.run_dir());
    const std::filesystem::path folder = session_folder(machine, uid);
    struct stat st{};
    if (::lstat(folder.c_str(), &st) == 0 && own_session_folder(st, uid)) return 0;
    // Made whole under a name of its own first, then swapped with whatever
    // holds the user's name (or put there): no moment in which another user
    // could put something there again.
    std::string made = (folder.parent_path() / ".aside-XXXXXX").string();
    if (!::mkdtemp(made.data())) return errno;
    int failure = 0;
    if (::chown(made.c_str(), uid, gid) != 0 || ::chmod(made.c_str(), 0700) != 0) failure = errno;
    else if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) return 0;
    else if (errno != EEXIST) failure = errno;
    else if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) return 0;
    else failure = errno;
    ::rmdir(made.c_str());
    return failure;
}

}  // namespace machine
