// What a full disk refused waits here for room, or is counted.

#include "win32/held_text.h"

#include <algorithm>

namespace win32 {
namespace {

// Text without a line end still counts as one lost line.
std::uint64_t lines_in(std::string_view text) {
    const auto ends = std::count(text.begin(), text.end(), '\n');
    return std::max<std::uint64_t>(1, std::uint64_t(ends));
}

}  // namespace

// After the first loss nothing more is kept, even if it would fit, so the kept text has no gap and
// the loss note belongs at its end.
void HeldText::keep(std::string_view text) {
    if (lost_lines_ == 0 && text_.size() + text.size() <= cap_) text_.append(text);
    else lost_lines_ += lines_in(text);
}

// A write may take just a part; what it took is removed and the rest waits.
bool HeldText::put(const Write& write) {
    while (!text_.empty()) {
        const long n = write(text_);
        if (n <= 0) return false;
        text_.erase(0, std::size_t(n));
    }
    return true;
}

bool HeldText::write_with(const Write& write) {
    if (!put(write)) return false;
    if (lost_lines_ == 0) return true;
    // The note becomes held text and the count is cleared before writing, so a refused note waits
    // here and is not counted twice.
    text_ = "[" + std::to_string(lost_lines_) + " lines lost: the disk was full]\n";
    lost_lines_ = 0;
    return put(write);
}

}  // namespace win32
