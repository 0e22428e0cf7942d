// The executable's folder through the platform's module path, and the
// sector-size seam.

#include "core/module_files.h"

#include <mutex>
#include <utility>

#include "core/alg_test_hooks.h"
#include "win32/module.h"

namespace vxalg {
namespace {

constexpr DWORD kDefaultSectorSize = 512;

// Tests write these fields while module code may read them, so every access takes the mutex.
struct Overrides {
    std::mutex mutex;
    std::u16string folder;  // empty: the executable's own
    DWORD sector_size = 0;  // 0: the default
};

Overrides& overrides() {
    static Overrides instance;
    return instance;
}

std::u16string executable_folder() {
    {
        Overrides& o = overrides();
        std::lock_guard lock(o.mutex);
        if (!o.folder.empty()) return o.folder;
    }
    constexpr std::size_t kLongestPath = 32768;
    std::u16string path(MAX_PATH, u'\0');
    for (;;) {
        // A null module means the process's main executable. A result that fills the buffer was
        // cut, so the size doubles from 260 up to 33280, the first size past the limit, before
        // giving up.
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= kLongestPath) return {};
        path.resize(path.size() * 2);  // cut: try again with room to spare
    }
    const std::size_t slash = path.find_last_of(u'\\');
    return slash == std::u16string::npos ? std::u16string{} : path.substr(0, slash + 1);
}

}  // namespace

std::u16string file_beside_executable(std::u16string_view name) {
    std::u16string folder = executable_folder();
    // Without this check an unknown folder would turn into a path at the root of the current
    // drive.
    if (folder.empty()) return {};
    // A folder set by a test may lack the final backslash.
    if (folder.back() != u'\\') folder.push_back(u'\\');
    return folder.append(name);
}

DWORD sector_size_of(std::u16string_view) {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    return o.sector_size != 0 ? o.sector_size : kDefaultSectorSize;
}

namespace test {

// Keeps the value it replaces, so scopes can nest as long as they end in reverse order.
ScopedExecutableFolder::ScopedExecutableFolder(std::u16string folder) {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    saved_ = std::exchange(o.folder, std::move(folder));
}

ScopedExecutableFolder::~ScopedExecutableFolder() {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    o.folder = std::move(saved_);
}

// Passing 0 brings back the default of 512 for the scope.
ScopedSectorSize::ScopedSectorSize(DWORD bytes) {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    saved_ = std::exchange(o.sector_size, bytes);
}

ScopedSectorSize::~ScopedSectorSize() {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    o.sector_size = saved_;
}

}  // namespace test
}  // namespace vxalg
