// The format worker's thread: which formatter a drive gets, and the one
// error report of a failed format.

#include "format_worker.h"

#include <system_error>

#include "fat32_format.h"
#include "format_codes.h"
#include "system_formatter.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/volumes.h"

namespace {

// Above this many bytes (in whole MiB) a medium gets the FAT32 formatter.
constexpr std::uint64_t kSystemFormatLimit = 0x1400000;

std::atomic<VXLX_format_progress_sink*> running_sink = nullptr;

bool above_system_limit(std::uint64_t total_bytes) {
    return total_bytes / 0x100000 * 0x100000 > kSystemFormatLimit;
}

// Passes progress on and keeps the last report (done, or an error; the
// system formatter's failure is error 0) for the worker to send.
class HoldLast final : public VXLX_format_progress_sink {
public:
    explicit HoldLast(VXLX_format_progress_sink& sink) : sink_(sink) {}

    void progress(DWORD percent) override { sink_.progress(percent); }
    void started() override { sink_.started(); }
    void done() override { done_ = true; }
    void error(DWORD code) override { error_ = code, failed_ = true; }

    void fail(DWORD code) { error(code); }
    void send() {
        // A formatter that ended without a word failed.
        if (done_ && !failed_) sink_.done();
        else sink_.error(error_);
    }

private:
    VXLX_format_progress_sink& sink_;
    bool done_ = false;
    bool failed_ = false;
    DWORD error_ = 0;
};

// Throws the system error when the drive's size cannot be read.
void format_drive(char letter, VXLX_format_progress_sink& sink,
                  const VXLX_fat_formatter::LocalClock& clock) {
    const char16_t root[] = {char16_t(letter), u':', u'\\', 0};
    ULARGE_INTEGER total{};
    if (!GetDiskFreeSpaceExW(root, nullptr, &total, nullptr)) VXLX_throw(GetLastError());
    if (above_system_limit(total.QuadPart) &&
        fat32_format(letter, sink, clock) == VXLX_fat32_outcome::formatted)
        return;
    system_format(letter, sink);
}

}  // namespace

VXLX_format_worker::~VXLX_format_worker() {
    if (thread_.joinable()) thread_.join();
}

DWORD VXLX_format_worker::start(char letter, VXLX_format_progress_sink& sink) {
    VXLX_trace_scope scope("VXLX_format_worker::start");
    VXLX_format_progress_sink* idle = nullptr;
    if (!running_sink.compare_exchange_strong(idle, &sink)) return VXLX_FORMAT_NOT_STARTED;
    // A thread that ended still waits to be joined.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    try {
        thread_ = std::thread(&VXLX_format_worker::run, this, letter, std::ref(sink));
    } catch (const std::system_error&) {
        running_ = false;
        running_sink = nullptr;
        return VXLX_FORMAT_NOT_STARTED;
    }
    return 0;
}

void VXLX_format_worker::run(char letter, VXLX_format_progress_sink& sink) {
    VXLX_trace_scope scope("VXLX_format_worker::run");
    HoldLast reports(sink);
    reports.started();
    try {
        format_drive(letter, reports, clock_);
    } catch (...) {
        const DWORD code = VXLX_swallow_current();
        // Anything that is no code of this system still ends the format.
        reports.fail(code ? code : ERROR_GEN_FAILURE);
    }
    // Free for the next format before the last report, which the window may
    // answer by starting one.
    running_ = false;
    running_sink = nullptr;
    reports.send();
}
