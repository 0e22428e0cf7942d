#pragma once
// A trace sink for tests: while it lives it is the process's trace sink and
// keeps every line written to it, formatted with the platform's rules.

#include "util/trace_scope_sink.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class RecordingSink : public VXLX_trace_sink {
public:
    struct Entry {
        std::uint32_t level;
        std::string text;  // as formatted, line end included
    };

    // Installs itself; the destructor puts back the sink it replaced.
    RecordingSink();
    ~RecordingSink();
    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;

    void trace(std::uint32_t level, const char* format, va_list args) override;

    // Thread-safe snapshots.
    std::vector<Entry> entries() const;
    // The texts with one trailing line feed removed.
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    VXLX_trace_sink* previous_;
};
