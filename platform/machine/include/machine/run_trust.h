#pragma once
// Who may have made what is found in a machine's run/ folder. The kernel
// host and the system's services run as root or as the machine directory's
// owner; what anyone else made there (a socket, an object file, a table) is
// a squatter's and is not believed.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace machine {

// `uid` is root or the owner of `machine_root`.
bool trusted_uid(std::uint32_t uid, const std::filesystem::path& machine_root);

// A file or folder a trusted uid owns and nobody else may write (no group
// or other write bit).
bool trusted_node(const struct stat& st, const std::filesystem::path& machine_root);

}  // namespace machine
