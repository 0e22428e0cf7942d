#pragma once
// Files only their owner may read, private from birth: made owner-only
// whatever the umask, and never opened to others and closed again later,
// since closing a file's mode revokes no descriptor opened while it was
// open. A file to be made private is replaced by a private copy (a new
// inode), so what was opened earlier reads the old bytes and nothing after.

#include <filesystem>
#include <span>
#include <string>

namespace machine {

// The one way a private file is made: `name` in the folder `at` (AT_FDCWD:
// `name` is a path) as a new empty file, 0600 whatever the umask, never
// through a link in its place. Its descriptor (for reading and writing), or
// -1 with errno set (EEXIST when something already has the name, which is
// left as it is).
int create_private_file(int at, const char* name);

// `bytes` as the whole of `path`, written to a new owner-only file beside it
// and renamed over it. False with errno set when it could not.
bool write_private_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

enum class Privacy {
    kept,      // missing, no regular file, or group and others read nothing already
    replaced,  // by an owner-only copy with the same owner and bytes
    in_place,  // its mode closed where it stands: see `why`
    left,      // someone else's, which this process may not replace
};

// Makes `path` the owner's alone. A file that another process holds open
// for writing is not copied (what it writes next would go to the old
// file): its mode is closed in place and `why` says so; so it is when the
// copy fails, or when a writer opens it before the copy has its name (the
// copy is put back aside, and the writer writes to the file in place).
// Sparse files stay sparse. A copy left beside it by an earlier try that
// was killed (`<file>.private-<pid>`, whatever the pid) is removed first.
Privacy make_private(const std::filesystem::path& path, std::string& why);

}  // namespace machine
