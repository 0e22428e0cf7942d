#pragma once
// The boot image's file helpers: an owned file handle, a temporary host file
// that deletes itself unless it was put in place, and the file locker held
// off for a scope. Internal to the boot image code.

#include <string>

#include "win32/types.h"

inline constexpr DWORD VXLX_BOOT_HOST_ATTRIBUTES = 0x1 | 0x2 | 0x4;  // read-only, hidden, system

// The folder part of `path`, with its trailing backslash; empty without one.
std::u16string boot_folder_of(const std::u16string& path);
bool boot_file_exists(const std::u16string& path);
// Clears the attributes and deletes; false when the file is still there.
bool boot_remove_file(const std::u16string& path);

class VXLX_boot_file {
public:
    explicit VXLX_boot_file(HANDLE handle) : handle_(handle) {}
    ~VXLX_boot_file() { close(); }
    VXLX_boot_file(VXLX_boot_file&& other) noexcept : handle_(other.handle_) {
        other.handle_ = nullptr;
    }
    VXLX_boot_file& operator=(VXLX_boot_file&&) = delete;
    bool valid() const;
    HANDLE get() const { return handle_; }
    void close();

private:
    HANDLE handle_;
};

// Owns a temporary host file until release(): deleted when still owned.
class VXLX_boot_temp_file {
public:
    explicit VXLX_boot_temp_file(std::u16string path) : path_(std::move(path)) {}
    ~VXLX_boot_temp_file();
    VXLX_boot_temp_file(VXLX_boot_temp_file&& other) noexcept;
    VXLX_boot_temp_file& operator=(VXLX_boot_temp_file&&) = delete;
    const std::u16string& path() const { return path_; }
    void release() { path_.clear(); }

private:
    std::u16string path_;
};

// The machine's file locker is off from construction to destruction.
class VXLX_locker_off {
public:
    VXLX_locker_off();
    ~VXLX_locker_off();
    VXLX_locker_off(const VXLX_locker_off&) = delete;
    VXLX_locker_off& operator=(const VXLX_locker_off&) = delete;
};
