#pragma once
// A file system of a test's own that it can fill and give room again: a
// size-limited tmpfs mounted in a mount namespace of the calling thread's
// own, which the processes that thread starts afterwards share. Nobody else
// sees it, and it goes with the test's process whatever ends it. Only the
// thread that made it sees the folder: use it from there. Mounting needs
// root (as CI runs); made() tells why it could not be mounted.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

class SmallFileSystem {
public:
    explicit SmallFileSystem(std::uint64_t bytes);
    // Unmounts it and puts the thread back in the namespace it had.
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    ::testing::AssertionResult made() const;
    const std::filesystem::path& path() const { return path_; }

    // No room left: its size brought down to what its files hold now.
    ::testing::AssertionResult fill();
    // Its size as made again.
    ::testing::AssertionResult give_room();
    std::uint64_t free_bytes() const;

private:
    bool remount(std::uint64_t bytes);  // errno set when false

    std::uint64_t bytes_;
    std::filesystem::path path_;
    int old_namespace_ = -1;
    std::string failed_;  // why it was not made
};
