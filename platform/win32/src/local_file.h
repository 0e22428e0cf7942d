#pragma once

#include <sys/types.h>
// Files and folders in real directories behind the file front. A file is
// read-only when no one may write it by its mode bits; the layer enforces
// that itself, since root would otherwise write anyway.

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

#include "win32/errors.h"
#include "win32/file_object.h"
#include "win32/file_route.h"
#include "win32/paths.h"

namespace win32 {

class LocalFile : public FileObject {
public:
    struct Opened {
        std::shared_ptr<LocalFile> file;  // null on failure
        DWORD error = ERROR_SUCCESS;
        bool existed = false;
    };

    // CreateFileW's rules for one resolved real path. A file this call
    // creates gets `create_mode` (before the umask); an existing file keeps
    // its own.
    static Opened open(const ResolvedPath& path, DWORD access, DWORD share, DWORD disposition,
                       DWORD flags_and_attributes, mode_t create_mode = 0666);
    ~LocalFile() override;

    int fd() const { return fd_; }
    bool directory() const { return directory_; }
    const std::string& path() const { return path_; }

    BOOL read(void* buffer, DWORD size, DWORD& done, const std::uint64_t* at) override;
    BOOL write(const void* buffer, DWORD size, DWORD& done, const std::uint64_t* at) override;
    BOOL seek(LONGLONG distance, DWORD method, LONGLONG& position) override;
    BOOL size(LONGLONG& size) override;
    BOOL set_end() override;
    BOOL flush() override;
    BOOL get_times(FILETIME* creation, FILETIME* access, FILETIME* write) override;
    BOOL set_times(const FILETIME* creation, const FILETIME* access,
                   const FILETIME* write) override;
    BOOL final_path(std::u16string& path) override;

private:
    LocalFile(int fd, int lock_fd, bool directory, bool can_read, bool can_write,
              std::string path)
        : fd_(fd), lock_fd_(lock_fd), directory_(directory), can_read_(can_read),
          can_write_(can_write), path_(std::move(path)) {}

    int fd_;
    int lock_fd_;  // a second descriptor holding the share locks, or -1
    bool directory_;
    bool can_read_;
    bool can_write_;
    std::string path_;
    std::mutex final_name_lock_;
    std::string final_real_;        // the real path final_path last gave
    std::u16string final_windows_;  // and its Windows form
    bool held_known_ = false;       // the held file's device and inode, once asked
    dev_t held_dev_ = 0;
    ino_t held_ino_ = 0;
};

bool is_read_only(const struct stat& st);
FILETIME to_filetime(const struct timespec& t);
struct timespec from_filetime(const FILETIME& t);

// The facts of a real path (lstat follows no link: a link reports itself).
DWORD query_local(const std::string& path, FileEntry& facts);

// ENOENT means 3 when a folder on the way is missing, else 2.
DWORD missing_error(const ResolvedPath& path);

}  // namespace win32
