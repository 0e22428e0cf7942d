#pragma once
// Each plain user's session folder, run/sessions/<uid>/, where its
// session-local named objects live. run/sessions/ is sticky and open to all,
// as /tmp is: a user's first program makes its own folder when there is
// none, and nobody else can rename or remove it after. What another user
// made first under that name (a folder of its own, a symlink, a file), or a
// folder others may write, is never used: the kernel host, asked over the
// caller's own connection (so only that user can ask for its folder), sets
// it aside and puts a folder of the user's in its place in one step.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "machine/machine.h"

namespace machine {

std::filesystem::path session_folder(const Machine& machine, std::uint32_t uid);

// `st` (from lstat) is `uid`'s own session folder: a directory it owns
// that nobody else may read or write.
bool own_session_folder(const struct stat& st, std::uint32_t uid);

// For the kernel host: makes `uid`'s session folder its own (owner uid,
// group gid, 0700), setting aside whatever else stands under its name
// (renamed to `.aside-...` in run/sessions/, where no object's name leads).
// 0 when done, else the errno of the step that failed (EPERM when this
// process may not give a folder to another user).
int remake_session_folder(const Machine& machine, std::uint32_t uid, std::uint32_t gid);

}  // namespace machine
