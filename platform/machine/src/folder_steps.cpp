// Folder steps by descriptor: opening, making and clearing folders where
// another user may have put a link in place of a name.

#include "machine/folder_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace machine {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int Descriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

Descriptor open_folder(int at, const char* name) {
    return Descriptor(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Descriptor make_folder(int at, const char* name, mode_t mode) {
    const bool made = ::mkdirat(at, name, mode) == 0;
    if (!made && errno != EEXIST) return {};
    Descriptor folder = open_folder(at, name);
    if (made && folder.valid() && ::fchmod(folder.get(), mode) != 0) return {};
    return folder;
}

namespace {

// The names in `folder` (read first: removing while reading may skip some).
bool names_in(int folder, std::vector<std::string>& names) {
    const int listed = ::dup(folder);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0) ::close(listed);
        return false;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return true;
}

// A tree's removal. A user may nest folders deeper than the descriptors or
// the stack would last: a folder found too deep is moved up into the top
// folder under a name of its own and removed from there afterwards.
class Clearing {
public:
    explicit Clearing(int top) : top_(top) {}

    void remove(int at, const char* name, int depth) {
        if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return;
        if (errno != EISDIR && errno != EPERM) return failed();  // Linux answers EISDIR, POSIX allows EPERM
        if (depth >= deepest) {
            std::string up;
            int moved;
            do {
                up = ".removing-" + std::to_string(++moved_);
                moved = ::renameat2(at, name, top_, up.c_str(), RENAME_NOREPLACE);
            } while (moved != 0 && errno == EEXIST);
            if (moved != 0) return failed();
            later_.push_back(up);
            return;
        }
        // Entered by descriptor: a link put in its place since is not followed.
        const Descriptor folder = open_folder(at, name);
        if (!folder.valid()) return errno == ENOENT ? void() : failed();
        empty(folder.get(), depth + 1, {});
        if (::unlinkat(at, name, AT_REMOVEDIR) != 0 && errno != ENOENT) failed();
    }

    void empty(int folder, int depth, std::initializer_list<std::string_view> kept) {
        std::vector<std::string> names;
        if (!names_in(folder, names)) return failed();
        for (const std::string& name : names) {
            bool keep = false;
            for (const std::string_view k : kept) keep = keep || k == name;
            if (!keep) remove(folder, name.c_str(), depth);
        }
    }

    bool finish() {
        while (!later_.empty()) {
            const std::string name = later_.back();
            later_.pop_back();
            remove(top_, name.c_str(), 0);
        }
        errno = failure_;
        return failure_ == 0;
    }

private:
    static constexpr int deepest = 16;
    void failed() {
        if (failure_ == 0) failure_ = errno ? errno : EIO;
    }
    int top_;
    std::vector<std::string> later_;
    unsigned moved_ = 0;
    int failure_ = 0;
};

}  // namespace

bool empty_folder(int folder, std::initializer_list<std::string_view> kept) {
    Clearing clearing(folder);
    clearing.empty(folder, 0, kept);
    return clearing.finish();
}

bool remove_tree(int at, const char* name) {
    Clearing clearing(at);
    clearing.remove(at, name, 0);
    return clearing.finish();
}

}  // namespace machine
