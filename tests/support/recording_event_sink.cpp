// The recording event sink of the reader tests.

#include "support/recording_event_sink.h"

#include <algorithm>
#include <chrono>
#include <cstring>

INT RecordingEventSink::on_event(DWORD code, const void* data, DWORD size) {
    VXRDR_card_event record{};
    // A record shorter than the structure leaves the other fields zero, a longer one is cut, and
    // null data gives an all-zero record.
    if (data) std::memcpy(&record, data, std::min<std::size_t>(size, sizeof record));
    std::unique_lock lock(mutex_);
    // strnlen stops at the end of the array, so a name without a terminator is kept whole.
    reports_.push_back({code, size, record.event_bits, record.context,
                        std::string(record.reader_name,
                                    strnlen(record.reader_name, sizeof record.reader_name))});
    // Signalled before the wait, so wait_for() can see a report whose thread is still held.
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_; });
    lock.unlock();
    // Called without the lock, so it may use reports() or hold() without deadlock.
    if (on_report) on_report();
    return 0;
}

void RecordingEventSink::hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void RecordingEventSink::release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
}

bool RecordingEventSink::wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Counts all reports since construction, not just those after this call.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return reports_.size() >= count; });
}

std::vector<RecordingEventSink::Report> RecordingEventSink::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

std::vector<DWORD> RecordingEventSink::bits() const {
    std::vector<DWORD> all;
    for (const Report& report : reports()) all.push_back(report.bits);
    return all;
}
