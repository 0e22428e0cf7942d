#pragma once
// The log file a host's trace lines are appended to, held open between
// lines: opening it for every line cost more than everything else a line
// does. Each line is one write that has reached the file when append
// returns. The log may be deleted or renamed away (rotated) while it is
// held; a line written `name_look` or more after that opens the path again
// and lands in a new file (the held file's name is looked at once in that
// time at most: a look per line cost as much as the line's write, and a
// line just after a deletion could go astray between a look and its write
// anyway).
// With a size limit, a line that would take the log past it first renames
// the log to `<path>.1` (replacing an earlier one), so the log and its one
// earlier file together stay within twice the limit.
// A line the file system refuses for want of room (its disk full) waits in
// this object, up to `held_cap` bytes, and goes first at the next line that
// finds room; past the cap the lines are counted and the count written in
// their place (win32/held_text.h). Lines still waiting when the object ends
// are lost.
// Thread-safe: lines of several threads are written side by side, each in
// one write to a file opened to append, so each lands whole; opening,
// closing and rotating run alone. A rotation may find the log past the limit
// by the lines that were under way at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "win32/types.h"

namespace win32 {
class HeldText;
}

class VXLX_trace_log_file {
public:
    // `path` names the log; a log this object creates gets the SDDL
    // `descriptor` (borrowed, static text), or the default with none.
    // `limit`: the size in bytes a log is rotated at (0: none).
    static constexpr std::chrono::milliseconds name_look{1};

    static constexpr std::size_t held_cap = 256 * 1024;

    explicit VXLX_trace_log_file(std::u16string path, const WCHAR* descriptor = nullptr,
                                 std::uint64_t limit = 0);
    ~VXLX_trace_log_file();
    VXLX_trace_log_file(const VXLX_trace_log_file&) = delete;
    VXLX_trace_log_file& operator=(const VXLX_trace_log_file&) = delete;

    // Appends `length` bytes of `text` at the log's end, or keeps them while
    // there is no room; a log that cannot be opened otherwise drops them.
    void append(const char* text, std::size_t length);

private:
    bool has_room(std::size_t length) const;
    // Bytes of `bytes` the held file took.
    std::size_t write_some(std::string_view bytes);
    void hold_back(std::string_view text);
    bool still_named();
    bool named_lately();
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
    // When a look last found the held file under its name (steady clock,
    // in its ticks).
    std::atomic<std::chrono::steady_clock::rep> named_at_ = 0;
    std::unique_ptr<win32::HeldText> held_;  // alone
    std::atomic<bool> waiting_ = false;  // held_ holds something
};
