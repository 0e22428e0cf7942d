// Formats into a buffer far larger than a host's 1024 characters, so that a
// test sees exactly what the code under test asked to write.

#include "support/recording_sink.h"

#include "win32/format.h"

namespace {

constexpr std::size_t record_size = 64 * 1024;

}  // namespace

RecordingSink::RecordingSink() : previous_(VXLX_set_trace_sink(this)) {}

RecordingSink::~RecordingSink() {
    VXLX_set_trace_sink(previous_);
}

void RecordingSink::trace(std::uint32_t level, const char* format, va_list args) {
    std::string text(record_size, '\0');
    const int length = _vsnprintf_s(text.data(), text.size(), _TRUNCATE, format, args);
    text.resize(length >= 0 ? static_cast<std::size_t>(length) : std::strlen(text.c_str()));
    std::lock_guard hold(mutex_);
    entries_.push_back({level, std::move(text)});
}

std::vector<RecordingSink::Entry> RecordingSink::entries() const {
    std::lock_guard hold(mutex_);
    return entries_;
}

std::vector<std::string> RecordingSink::lines() const {
    std::vector<std::string> result;
    for (Entry& entry : entries()) {
        if (!entry.text.empty() && entry.text.back() == '\n') entry.text.pop_back();
        result.push_back(std::move(entry.text));
    }
    return result;
}

void RecordingSink::clear() {
    std::lock_guard hold(mutex_);
    entries_.clear();
}
