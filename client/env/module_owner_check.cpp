// The ownership rule over the real file a module path stands for.

#include "env/module_owner_check.h"

#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "win32/paths.h"

namespace {

bool safe_for_root(const std::string& local) {
    struct stat st {};
    return ::stat(local.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

std::string folder_of(const std::string& local) {
    const std::size_t slash = local.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : local.substr(0, slash);
}

}  // namespace

bool module_owner_check(const std::u16string& path) {
    if (::geteuid() != 0) return true;
    win32::ResolvedPath resolved;
    if (win32::resolve_path(path, resolved) != 0 || resolved.route != win32::PathRoute::local)
        return false;
    // The real path, as the loader checks and loads it, so a link cannot
    // point the check at one folder and the load at another.
    char real[PATH_MAX];
    if (!::realpath(resolved.local.c_str(), real)) return false;
    return safe_for_root(real) && safe_for_root(folder_of(real));
}
