#pragma once
// The format worker: formats one drive on a thread of its own and reports
// through a progress sink. A drive whose file system totals more than 20 MiB
// gets the console's FAT32 formatter, unless it is too small for a sound
// FAT32 volume; every other drive the system formatter.
//
// One format runs in the process at a time: the sink of the running format
// is held process-wide, and a start while any format runs fails.

#include <atomic>
#include <thread>
#include <utility>

#include "disk/fat_formatter.h"
#include "format_progress_sink.h"

class VXLX_format_worker {
public:
    // `clock` gives the local time of a FAT32 volume id (the platform's by default).
    explicit VXLX_format_worker(VXLX_fat_formatter::LocalClock clock = {})
        : clock_(std::move(clock)) {}
    // Waits for a running format to end.
    ~VXLX_format_worker();
    VXLX_format_worker(const VXLX_format_worker&) = delete;
    VXLX_format_worker& operator=(const VXLX_format_worker&) = delete;

    // Starts formatting drive `letter` ('A'-'Z'); `sink` must outlive the
    // format (this worker's destructor waits for it). 0, or
    // VXLX_FORMAT_NOT_STARTED when a format of the process runs or no
    // thread could be started (nothing is then reported). The thread reports
    // started, then progress, then done or error (the failure's code) once,
    // and is no longer in progress before that last report.
    DWORD start(char letter, VXLX_format_progress_sink& sink);

    bool in_progress() const noexcept { return running_; }

private:
    void run(char letter, VXLX_format_progress_sink& sink);

    VXLX_fat_formatter::LocalClock clock_;
    std::thread thread_;
    std::atomic<bool> running_ = false;
};
