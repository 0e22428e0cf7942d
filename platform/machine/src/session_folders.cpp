// Session folders: the owner check, and the kernel host's remaking of a
// folder that is not its user's.

#include "machine/session_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "machine/folder_steps.h"

namespace machine {

std::filesystem::path session_folder(const Machine& machine, std::uint32_t uid) {
    return machine.run_dir() / "sessions" / std::to_string(uid);
}

bool own_session_folder(const struct stat& st, std::uint32_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && !(st.st_mode & 077);
}

namespace {

// A new folder of the host's own (0700, root's) in `sessions` under a name
// no other entry has; its name set, or invalid with errno.
Descriptor make_aside_folder(int sessions, std::string& name) {
    for (int tries = 0; tries < 100; ++tries) {
        std::uint32_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != sizeof random) return {};
        char made[32];
        std::snprintf(made, sizeof made, ".aside-%08x", random);
        if (::mkdirat(sessions, made, 0700) == 0) {
            name = made;
            return open_folder(sessions, made);
        }
        if (errno != EEXIST) return {};
    }
    errno = EEXIST;
    return {};
}

}  // namespace

int remake_session_folder(const Machine& machine, std::uint32_t uid, std::uint32_t gid) {
    make_sessions_dir(machine.run_dir());
    const Descriptor sessions = open_folder(AT_FDCWD, (machine.run_dir() / "sessions").c_str());
    if (!sessions.valid()) return errno;
    const std::string user = std::to_string(uid);
    struct stat st{};
    if (::fstatat(sessions.get(), user.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && own_session_folder(st, uid)) return 0;
    // Made whole under a name of its own first, then swapped with whatever
    // holds the user's name (or put there): no moment in which another user
    // could put something there again. It is given to the user only once in
    // place, through its descriptor: while it has the name of its own it is
    // the host's, and nobody can rename it or put a link in its place for a
    // step by name to follow.
    std::string made;
    const Descriptor folder = make_aside_folder(sessions.get(), made);
    if (!folder.valid()) return errno;
    int failure = 0;
    bool placed = false;
    if (::fchmod(folder.get(), 0700) != 0) failure = errno;  // whatever the umask took away
    else if (::renameat2(sessions.get(), made.c_str(), sessions.get(), user.c_str(), RENAME_NOREPLACE) == 0) placed = true;
    else if (errno != EEXIST) failure = errno;
    else if (::renameat2(sessions.get(), made.c_str(), sessions.get(), user.c_str(), RENAME_EXCHANGE) == 0) placed = true;
    else failure = errno;
    if (placed) return ::fchown(folder.get(), uid, gid) == 0 ? 0 : errno;
    ::unlinkat(sessions.get(), made.c_str(), AT_REMOVEDIR);
    return failure;
}

}  // namespace machine
