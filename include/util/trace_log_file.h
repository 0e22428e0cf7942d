#pragma once
// The log file a host's trace lines are appended to, held open between
// lines: opening it for every line cost more than everything else a line
// does. Each line is one write that has reached the file when append
// returns. The log may be deleted or renamed away (rotated) while it is
// held; the next line then opens the path again and lands in a new file.
// With a size limit, a line that would take the log past it first renames
// the log to `<path>.1` (replacing an earlier one), so the log and its one
// earlier file together stay within twice the limit.
// Thread-safe: lines of several threads are written side by side, each in
// one write to a file opened to append, so each lands whole; opening,
// closing and rotating run alone. A rotation may find the log past the limit
// by the lines that were under way at once.

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <shared_mutex>
#include <string>

#include "win32/types.h"

class VXLX_trace_log_file {
public:
    // `path` names the log; a log this object creates gets the SDDL
    // `descriptor` (borrowed, static text), or the default with none.
    // `limit`: the size in bytes a log is rotated at (0: none).
    explicit VXLX_trace_log_file(std::u16string path, const WCHAR* descriptor = nullptr,
                                 std::uint64_t limit = 0);
    ~VXLX_trace_log_file();
    VXLX_trace_log_file(const VXLX_trace_log_file&) = delete;
    VXLX_trace_log_file& operator=(const VXLX_trace_log_file&) = delete;

    // Appends `length` bytes of `text` at the log's end; a log that cannot
    // be opened drops them.
    void append(const char* text, std::size_t length);

private:
    bool has_room(std::size_t length) const;
    bool still_named();
    void open();
    void close();
    void rotate();

    std::shared_mutex mutex_;  // shared: a line to the held file; alone: the rest
    const std::u16string path_;
    const WCHAR* descriptor_;
    const std::uint64_t limit_;
    HANDLE file_;
    std::atomic<std::uint64_t> size_ = 0;  // of the held file, as this object wrote it
    // The held file's name as it was opened; empty when the platform cannot
    // tell a held file's name, and the log is then opened for each line.
    std::u16string name_;
};
