// Recursive folder creation.

#include "env/directory_tree.h"

#include "util/directory.h"
#include "win32/errors.h"
#include "win32/file_names.h"

namespace {

bool is_drive_root(const std::u16string& path) {
    return path.size() == 2 && path[1] == u':';
}

}  // namespace

bool create_directory_tree(const std::u16string& path) {
    if (path.empty() || is_drive_root(path)) return false;
    if (directory_exists(path.c_str())) return true;
    // For "X:\a\b" the parent "X:\a" is made first; its own parent "X:" is skipped as a drive
    // root. A lone leading backslash counts as no parent.
    const std::size_t slash = path.rfind(u'\\');
    if (slash != std::u16string::npos && slash > 0) {
        const std::u16string parent = path.substr(0, slash);
        if (!is_drive_root(parent) && !create_directory_tree(parent)) return false;
    }
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    // Someone else may have made the folder since the check above; a plain file of that name gives
    // the same error, so the folder test decides.
    return GetLastError() == ERROR_ALREADY_EXISTS && directory_exists(path.c_str());
}
