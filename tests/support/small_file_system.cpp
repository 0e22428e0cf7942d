// A tmpfs of a test's own, in a mount namespace of the calling thread's.

#include "small_file_system.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

SmallFileSystem::SmallFileSystem(std::uint64_t bytes) : bytes_(bytes) {
    std::string folder = (std::filesystem::temp_directory_path() / "vx-small-fs-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        failed_ = failure("mkdtemp");
        return;
    }
    path_ = folder;
    old_namespace_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    // Private below the root, so the mount does not travel back to the
    // namespace this one was copied from.
    if (old_namespace_ < 0) failed_ = failure("open /proc/self/ns/mnt");
    else if (::unshare(CLONE_NEWNS) != 0) failed_ = failure("unshare(CLONE_NEWNS)");
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failed_ = failure("mount --make-rprivate /");
    else if (::mount("vx-small-fs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     ("size=" + std::to_string(bytes) + ",mode=0755").c_str()) != 0)
        failed_ = failure("mount -t tmpfs");
}

SmallFileSystem::~SmallFileSystem() {
    if (failed_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
    if (old_namespace_ >= 0) {
        ::setns(old_namespace_, CLONE_NEWNS);
        ::close(old_namespace_);
    }
    if (!path_.empty()) ::rmdir(path_.c_str());
}

::testing::AssertionResult SmallFileSystem::made() const {
    if (failed_.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no file system of the test's own: " << failed_;
}

std::uint64_t SmallFileSystem::free_bytes() const {
    struct statvfs fs{};
    if (::statvfs(path_.c_str(), &fs) != 0) return 0;
    return std::uint64_t(fs.f_bfree) * fs.f_frsize;
}

// What its files hold may grow between the look and the resize, which then
// refuses a size under it: look again.
::testing::AssertionResult SmallFileSystem::fill() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct statvfs fs{};
        if (::statvfs(path_.c_str(), &fs) != 0) return ::testing::AssertionFailure() << failure("statvfs");
        if (remount(std::uint64_t(fs.f_blocks - fs.f_bfree) * fs.f_frsize)) return ::testing::AssertionSuccess();
        if (errno != EINVAL) break;
    }
    return ::testing::AssertionFailure() << failure("no size as small as its files");
}

::testing::AssertionResult SmallFileSystem::give_room() {
    if (remount(bytes_)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << failure("remount size=" + std::to_string(bytes_));
}

bool SmallFileSystem::remount(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}
