// Sector stores behind simulated disks: sparse image files through
// pread/pwrite, and a sparse map of sectors in memory.

#include "machine/sector_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "win32/file_syscalls.h"

namespace machine {
namespace {

// Keeps a disk's sectors in an image file or in a map in memory, behind one interface and with
// host errors turned into NTSTATUS. Image reads and writes share one transfer loop; writes also
// remember when the host had no room, and out_of_room reports this until room is found again or
// the refusal is forgotten. The functions that open or create an image hand the descriptor to
// open_fd, which gives it to the store or closes it. Callers must pass whole sectors inside
// sector_count().
NTSTATUS status_from_errno(int error) {
    switch (error) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    case ENOSPC:  // the file system under the image has no room for its next block
    case EDQUOT: return STATUS_DISK_FULL;
    default: return STATUS_DEVICE_DATA_ERROR;
    }
}

class ImageStore final : public SectorStore {
public:
    // Takes over the descriptor, which the destructor closes.
    ImageStore(int fd, std::uint64_t sectors) : fd_(fd), sectors_(sectors) {}
    ~ImageStore() override { ::close(fd_); }
    std::uint64_t sector_count() const override { return sectors_; }

    NTSTATUS read(std::uint64_t first, std::span<std::byte> out) override {
        return transfer(first, out.data(), out.size(), false);
    }
    // Writes come one at a time (the disk's faults pass them in turn), so
    // the room lock costs them nothing.
    NTSTATUS write(std::uint64_t first, std::span<const std::byte> in) override {
        std::lock_guard lock(room_mutex_);
        // Counted only while a refusal stands, which spares ordinary writes the fstat.
        const std::uint64_t blocks = refused_ ? blocks_held() : 0;
        const NTSTATUS status = transfer(first, const_cast<std::byte*>(in.data()), in.size(), true);
        if (status == STATUS_DISK_FULL) {
            refused_ = true;
            // errno is still that of the failed pwrite. It is kept because ENOSPC and EDQUOT both
            // become STATUS_DISK_FULL but are cleared differently.
            refused_error_ = errno;
            refused_bytes_ = in.size();
        } else if (refused_ && NT_SUCCESS(status) && blocks_held() > blocks) {
            // Success alone proves nothing, since blocks the file already has can be rewritten on
            // a full file system. Only a write that made the file take new blocks shows there is
            // room.
            refused_ = false;
        }
        return status;
    }
    NTSTATUS flush() override { return ::fdatasync(fd_) == 0 ? STATUS_SUCCESS : status_from_errno(errno); }
    bool out_of_room() override {
        std::lock_guard lock(room_mutex_);
        // Free space says nothing about a quota, so a refusal by EDQUOT stays until a write gains
        // blocks or forget_refusal is called.
        if (refused_ && refused_error_ != EDQUOT && room_for(refused_bytes_)) refused_ = false;
        return refused_;
    }
    void forget_refusal() override {
        std::lock_guard lock(room_mutex_);
        refused_ = false;
    }

private:
    std::uint64_t blocks_held() const {
        struct stat st{};
        // Allocated blocks, not file size: the image is sparse, and filling a hole leaves its size
        // unchanged.
        return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) : 0;
    }
    // Root may take the blocks kept back for it; anyone else may not.
    bool room_for(std::uint64_t bytes) const {
        struct statvfs fs{};
        // If the host cannot be asked, the refusal stands.
        if (::fstatvfs(fd_, &fs) != 0) return false;
        const std::uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
        // Ten free blocks of 4096 bytes are 40960 bytes: enough for a refused write of 32768, not
        // for one of 65536.
        return blocks * fs.f_frsize >= bytes;
    }

    // The host may move fewer bytes than asked, so the loop goes on from where each call stopped.
    // The offset is passed with every call and no file position is shared, which lets reads go
    // without the lock.
    NTSTATUS transfer(std::uint64_t first, std::byte* data, std::size_t bytes, bool writing) {
        off_t offset = static_cast<off_t>(first * store_sector_bytes);
        while (bytes > 0) {
            ssize_t done = writing ? win32::file_syscalls().pwrite(fd_, data, bytes, offset)
                                   : ::pread(fd_, data, bytes, offset);
            // Interrupted before anything moved, so the same call is repeated.
            if (done < 0 && errno == EINTR) continue;
            if (done < 0) return status_from_errno(errno);
            if (done == 0) {  // the file shrank under us: the rest reads as zero
                // A write that makes no progress ends as an error; going round again might never
                // finish.
                if (writing) return STATUS_DEVICE_DATA_ERROR;
                std::memset(data, 0, bytes);
                return STATUS_SUCCESS;
            }
            data += done;
            bytes -= static_cast<std::size_t>(done);
            offset += done;
        }
        return STATUS_SUCCESS;
    }

    int fd_;
    std::uint64_t sectors_;
    std::mutex room_mutex_;
    bool refused_ = false;  // out of room, with the refusal's errno and size
    int refused_error_ = 0;
    std::uint64_t refused_bytes_ = 0;
};

class MemoryStore final : public SectorStore {
public:
    explicit MemoryStore(std::uint64_t sectors) : sectors_(sectors) {}
    std::uint64_t sector_count() const override { return sectors_; }

    NTSTATUS read(std::uint64_t first, std::span<std::byte> out) override {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i * store_sector_bytes < out.size(); ++i) {
            auto it = sectors_map_.find(first + i);
            std::byte* to = out.data() + i * store_sector_bytes;
            // A sector never written has no map entry and reads as zeros.
            if (it == sectors_map_.end()) std::memset(to, 0, store_sector_bytes);
            else std::memcpy(to, it->second.data(), store_sector_bytes);
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS write(std::uint64_t first, std::span<const std::byte> in) override {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i * store_sector_bytes < in.size(); ++i) {
            // operator[] makes the sector on its first write. A whole sector is copied each time,
            // so the input must be a multiple of the sector size.
            std::memcpy(sectors_map_[first + i].data(), in.data() + i * store_sector_bytes,
                        store_sector_bytes);
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS flush() override { return STATUS_SUCCESS; }

private:
    std::uint64_t sectors_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::array<std::byte, store_sector_bytes>> sectors_map_;
};

// Owns the descriptor from here on: it is closed on each failure and passed to the store on
// success. `out` is set only on success.
NTSTATUS open_fd(int fd, std::unique_ptr<SectorStore>& out) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Taken before the close, which may change errno.
        NTSTATUS status = status_from_errno(errno);
        ::close(fd);
        return status;
    }
    // Rounds down, so a partial sector at the end of the file is left out, and a file shorter than
    // one sector is refused.
    const std::uint64_t sectors = static_cast<std::uint64_t>(info.st_size) / store_sector_bytes;
    if (sectors == 0) {
        ::close(fd);
        return STATUS_INVALID_PARAMETER;
    }
    out = std::make_unique<ImageStore>(fd, sectors);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS open_image_store(const std::filesystem::path& image, std::unique_ptr<SectorStore>& out) {
    int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return status_from_errno(errno);
    // Owner-only whoever made it: a disk's sectors hold its key store and
    // its users' files, which only the kernel host hands out, by its rules.
    struct stat st{};
    // Drops group and other access but keeps the owner's bits: 0644 becomes 0600.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077)) ::fchmod(fd, st.st_mode & 0700);
    return open_fd(fd, out);
}

NTSTATUS create_image_store(const std::filesystem::path& image, std::uint64_t sectors,
                            std::unique_ptr<SectorStore>& out) {
    // Owner-only even over an older file: raw sectors are for administrators.
    int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return status_from_errno(errno);
    // The mode given to open applies only to a file it creates, so an older file needs the fchmod.
    // ftruncate then sets the full size as a hole, which reads as zeros and takes up blocks only
    // when written.
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, static_cast<off_t>(sectors * store_sector_bytes)) != 0) {
        NTSTATUS status = status_from_errno(errno);
        ::close(fd);
        return status;
    }
    return open_fd(fd, out);
}

std::unique_ptr<SectorStore> make_memory_store(std::uint64_t sectors) {
    return std::make_unique<MemoryStore>(sectors);
}

}  // namespace machine
