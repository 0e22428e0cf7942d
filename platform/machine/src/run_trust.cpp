// Root or the machine's owner: the one rule behind every run/ check.

#include "machine/run_trust.h"

namespace machine {

bool trusted_uid(std::uint32_t uid, const std::filesystem::path& machine_root) {
    if (uid == 0) return true;
    struct stat st{};
    return ::stat(machine_root.c_str(), &st) == 0 && st.st_uid == uid;
}

bool trusted_node(const struct stat& st, const std::filesystem::path& machine_root) {
    return !(st.st_mode & (S_IWGRP | S_IWOTH)) && trusted_uid(st.st_uid, machine_root);
}

}  // namespace machine
