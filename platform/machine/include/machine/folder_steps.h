#pragma once
// Steps a root program of the machine takes in a folder another user may
// write or replace (run/sessions/, a user's session folder left from the
// last boot, the machine folder when its owner is not root): each acts on
// a descriptor of the folder it was checked in and never follows a link
// put in place of a name, so nothing a user swaps in between a check and a
// use redirects it to a file elsewhere.

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace machine {

// An owned descriptor, closed when it goes; -1 is none.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// The folder `name` in the folder `at` (AT_FDCWD: `name` is a path, whose
// last part must not be a link). Invalid with errno set when it is none.
Descriptor open_folder(int at, const char* name);

// The folder `name` in `at`, made when missing and then given `mode` (past
// the umask) through its descriptor; an existing one is taken as it is, but
// must be a folder, not a link. Invalid with errno set when it is none.
Descriptor make_folder(int at, const char* name, mode_t mode);

// Removes `name` in `at` and, when it is a folder, all under it, each
// folder entered by descriptor and never through a link. False with errno
// set at the first entry that could not go (the rest are still tried).
bool remove_tree(int at, const char* name);

// Removes everything in the folder `folder` but the names in `kept`.
bool empty_folder(int folder, std::initializer_list<std::string_view> kept = {});

}  // namespace machine
