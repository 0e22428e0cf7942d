#pragma once
// Kernel debug output. DbgPrint formats by the kernel's rules (narrow format;
// `%s` narrow, `%S`/`%ws`/`%ls` wide, `%wZ` a UNICODE_STRING*) and writes to
// the kernel's trace sink: memory in tests, a file in the kernel host.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <filesystem>
#include <fstream>

#include "nt/types.h"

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

// Appends to a file, flushing every write so a crash keeps what was said.
class FileTraceSink : public TraceSink {
public:
    explicit FileTraceSink(const std::filesystem::path& path);
    void write(std::string_view text) override;
    bool is_open() const { return out_.is_open(); }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

}  // namespace nt
