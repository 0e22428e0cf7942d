// The system formatter behind "fmifs.dll": the host's mkfs.fat makes the
// file system in a temporary file, which is then written over the locked
// volume through its device.

#include "win32/fmifs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "win32/disk_io.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/text.h"

// FormatEx checks the root, file system name and label, then hands them to Format, which locks the
// volume, reads its partition length and has mkfs.fat fill a TempImage of that size. The image is
// copied to the volume in chunks, with percentages going to the callback on the way. Each step
// answers with a bool, and these fold into the one BOOLEAN that FMIFS_DONE carries. The lock must
// come before the copy, and the dismount and unlock after it.
extern char** environ;

namespace {

// A multiple of 512, like the image length, so each unbuffered write starts and ends on a 512-byte
// boundary.
constexpr DWORD kChunk = 64 * 1024;  // bytes written to the volume at a time

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The temporary image, removed whatever happens.
class TempImage {
public:
    TempImage() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vx-fmifs-XXXXXX").string();
        fd_ = ::mkstemp(pattern.data());
        // Kept only when mkstemp made the file, so the destructor cannot unlink a name that was
        // never created.
        if (fd_ >= 0) path_ = pattern;
    }
    ~TempImage() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempImage(const TempImage&) = delete;
    TempImage& operator=(const TempImage&) = delete;

    // Growing the empty file with ftruncate gives mkfs.fat its volume size; ranges it leaves
    // unwritten read back as zeros.
    bool sized(std::uint64_t bytes) const { return fd_ >= 0 && ::ftruncate(fd_, off_t(bytes)) == 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

std::string mkfs_path() {
    for (const char* candidate : {"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat", "/usr/bin/mkfs.fat"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return {};
}

// mkfs.fat with its arguments as they are: no shell sees the label.
bool run_mkfs(std::vector<std::string> args) {
    const std::string program = mkfs_path();
    if (program.empty()) return false;
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so the program name is inserted first and args
    // must not change until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again; otherwise
    // a half-made image could be read.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool control(HANDLE volume, DWORD code, void* out = nullptr, DWORD out_size = 0) {
    DWORD returned = 0;
    return DeviceIoControl(volume, code, nullptr, 0, out, out_size, &returned, nullptr) != FALSE;
}

class Format {
public:
    explicit Format(PFMIFSCALLBACK callback) : callback_(callback) {}

    bool run(char16_t letter, bool fat32, const std::string& label) {
        // For 'G' this spells \\.\G: with no trailing backslash, which names the volume itself and
        // not its root folder.
        const char16_t device[] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
        OwnedHandle volume(CreateFileW(device, GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_NO_BUFFERING, nullptr));
        // Released first because unique_ptr skips its deleter only for null, and
        // INVALID_HANDLE_VALUE is not null.
        if (volume.get() == INVALID_HANDLE_VALUE) return volume.release(), false;
        PARTITION_INFORMATION partition{};
        if (!control(volume.get(), FSCTL_LOCK_VOLUME)) return false;
        const bool written = control(volume.get(), IOCTL_DISK_GET_PARTITION_INFO, &partition,
                                     sizeof partition) &&
                             write_image(volume.get(), partition, fat32, label);
        // Dismounted even after a failed write: what the mounted file system
        // held of the volume is no longer what is on it.
        const bool dismounted = control(volume.get(), FSCTL_DISMOUNT_VOLUME);
        // Stored in its own variable, like the dismount, so that a failure before it cannot
        // short-circuit the unlock away.
        const bool unlocked = control(volume.get(), FSCTL_UNLOCK_VOLUME);
        return written && dismounted && unlocked;
    }

private:
    bool write_image(HANDLE volume, const PARTITION_INFORMATION& partition, bool fat32,
                     const std::string& label) {
        // Rounded down to whole 512-byte units: 1000000 bytes become 1953 * 512 = 999936. A length
        // under 512 gives 0 and is refused below, which also keeps the percentage from dividing by
        // zero.
        const std::uint64_t bytes = std::uint64_t(partition.PartitionLength.QuadPart) / 512 * 512;
        TempImage image;
        if (bytes == 0 || !image.sized(bytes)) return false;
        // The image is a plain file that cannot tell where the partition starts, so the hidden
        // sector count is passed with -h.
        std::vector<std::string> args = {"-I", "-n", label, "-h",
                                          std::to_string(partition.HiddenSectors)};
        if (fat32) args.insert(args.end(), {"-F", "32"});
        args.push_back(image.path());
        if (!run_mkfs(std::move(args))) return false;
        std::vector<char> chunk(kChunk);
        // No percentage equals this value, so the first chunk is reported even at 0. With 1024
        // chunks the next report comes at chunk 11, where 1100 / 1024 first reaches 1.
        DWORD reported = ~DWORD(0);
        for (std::uint64_t at = 0; at < bytes; at += kChunk) {
            const DWORD length = DWORD(std::min<std::uint64_t>(kChunk, bytes - at));
            if (::pread(image.fd(), chunk.data(), length, off_t(at)) != ssize_t(length)) return false;
            LARGE_INTEGER offset{};
            offset.QuadPart = LONGLONG(at);
            DWORD written = 0;
            if (!SetFilePointerEx(volume, offset, nullptr, FILE_BEGIN) ||
                !WriteFile(volume, chunk.data(), length, &written, nullptr) || written != length)
                return false;
            DWORD percent = DWORD((at + length) * 100 / bytes);
            // A callback that returns FALSE stops the copy with the volume partly overwritten;
            // run() still dismounts and unlocks it.
            if (percent != reported && !callback_(FMIFS_PROGRESS, 0, &(reported = percent)))
                return false;
        }
        return FlushFileBuffers(volume) != FALSE;
    }

    PFMIFSCALLBACK callback_;
};

bool fat_name(std::u16string_view format, bool& fat32) {
    if (win32::equals_ignore_case(format, u"FAT")) return fat32 = false, true;
    if (win32::equals_ignore_case(format, u"FAT32")) return fat32 = true, true;
    return false;
}

}  // namespace

void FormatEx(LPWSTR drive_root, DWORD, LPWSTR format, LPWSTR label, BOOL, DWORD,
              PFMIFSCALLBACK callback) {
    if (!callback) return;
    BOOLEAN success = FALSE;
    const std::u16string_view root(drive_root ? drive_root : u"",
                                   drive_root ? win32::text_length(drive_root, 4) : 0);
    // Measured up to one past the 11 characters allowed, so a longer label counts as 12 and is
    // refused, not cut. The bound of 4 on the root works the same way.
    const std::u16string_view label_text(label ? label : u"",
                                         label ? win32::text_length(label, 12) : 0);
    bool fat32 = false;
    const bool root_ok = (root.size() == 2 || (root.size() == 3 && root[2] == u'\\')) &&
                         root[1] == u':' &&
                         ((root[0] >= u'A' && root[0] <= u'Z') || (root[0] >= u'a' && root[0] <= u'z'));
    if (root_ok && format && fat_name({format, win32::text_length(format, 8)}, fat32) &&
        label_text.size() <= 11) {
        std::string label_utf8 = win32::utf16_to_utf8(label_text);
        if (label_utf8.empty()) label_utf8 = "NO NAME";
        success = Format(callback).run(root[0], fat32, label_utf8) ? TRUE : FALSE;
    }
    callback(FMIFS_DONE, 0, &success);
}
