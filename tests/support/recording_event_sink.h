#pragma once
// RecordingEventSink: an event sink for reader tests. It keeps every card
// event it is given and can hold the reporting thread inside a report until
// the test releases it. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vxlx/reader.h"

class RecordingEventSink final : public VXLX_event_sink {
public:
    struct Report {
        DWORD code, size, bits, context;
        std::string name;  // the record's reader name up to its terminator
    };

    // Keeps the report, waits while held, then runs on_report; returns 0.
    INT on_event(DWORD code, const void* data, DWORD size) override;

    // Reports from now on wait inside on_event until release().
    void hold();
    void release();
    // At most 5 s for `count` reports in all; false when they did not come.
    bool wait_for(std::size_t count);
    std::vector<Report> reports() const;
    std::vector<DWORD> bits() const;

    // Runs on the reporting thread after each report was kept.
    std::function<void()> on_report;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    bool holding_ = false;
};
