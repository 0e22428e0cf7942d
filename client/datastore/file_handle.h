#pragma once
// Owners of the platform handles the datastore opens: a file handle closed
// with CloseHandle and a folder search closed with FindClose, so that every
// path out of a datastore operation lets go of what it opened.

#include <utility>

#include "win32/find.h"
#include "win32/types.h"

namespace datastore {

template <BOOL (*Close)(HANDLE)>
class OwnedHandle {
public:
    OwnedHandle() noexcept = default;
    explicit OwnedHandle(HANDLE handle) noexcept : handle_(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~OwnedHandle() { reset(); }

    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE release() noexcept { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) noexcept {
        if (valid()) Close(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

using FileHandle = OwnedHandle<CloseHandle>;
using SearchHandle = OwnedHandle<FindClose>;

}  // namespace datastore
