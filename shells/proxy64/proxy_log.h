#pragma once
// The library's trace log: a file beside the library, named like it with
// ".log". It is made switched off and nothing switches it on, so it writes
// nothing; the lines are still formatted as they would be written.

#include <string>

class CProxyLog {
public:
    explicit CProxyLog(std::u16string path) : path_(std::move(path)) {}
    // One line: "hh:mm:ss.mmm tid " prefix, two blanks per indent level,
    // then the text, at most 1023 bytes; nothing when switched off.
    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const std::u16string& path() const { return path_; }

private:
    std::u16string path_;
    bool enabled_ = false;
    int indent_ = 0;
};

// The process's log, made on first use.
CProxyLog& GetProxyLog();
