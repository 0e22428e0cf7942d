#pragma once
// Kernel debug output. DbgPrint formats by the kernel's rules (narrow format;
// `%s` narrow, `%S`/`%ws`/`%ls` wide, `%wZ` a UNICODE_STRING*) and writes to
// the kernel's trace sink: memory in tests, a file in the kernel host.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>
#include <filesystem>

#include "nt/types.h"
#include "win32/held_text.h"

// Output longer than 1023 characters is cut. Returns STATUS_SUCCESS.
ULONG DbgPrint(const char* Format, ...);

namespace nt {

// Receives debug output as written (not split into lines). Thread-safe.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void write(std::string_view text) = 0;
};

// Keeps the output and hands it back as lines (a last unterminated line too).
class MemoryTraceSink : public TraceSink {
public:
    void write(std::string_view text) override;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Appends to a file, each write at once so a crash keeps what was said. Text
// the file system refuses (its disk full) waits, up to `held_cap` bytes, and
// goes first at the next write that finds room; past the cap its lines are
// counted (win32/held_text.h). Writes go through the platform's file call
// table (win32/file_syscalls_test_hooks.h).
class FileTraceSink : public TraceSink {
public:
    static constexpr std::size_t held_cap = 256 * 1024;

    explicit FileTraceSink(const std::filesystem::path& path);
    // Onto the file (or terminal, or pipe) open as `descriptor`, which stays
    // the caller's: a copy of it is written to.
    static std::unique_ptr<FileTraceSink> on_descriptor(int descriptor);
    ~FileTraceSink() override;
    FileTraceSink(const FileTraceSink&) = delete;
    FileTraceSink& operator=(const FileTraceSink&) = delete;
    void write(std::string_view text) override;
    bool is_open() const { return fd_ >= 0; }

private:
    explicit FileTraceSink(int fd);

    std::mutex mutex_;
    int fd_ = -1;
    win32::HeldText held_{held_cap};
};

}  // namespace nt
