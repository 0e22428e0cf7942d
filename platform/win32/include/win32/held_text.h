#pragma once
// Text a log file refused for want of room (its disk full), kept in order
// until the file takes it again. At most `cap` bytes wait; the lines of what
// comes past that are counted, and so is every line after them until the
// count is written, so that "[N lines lost: the disk was full]" stands
// where the gap is. Not thread-safe: its owner serialises the calls.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace win32 {

class HeldText {
public:
    // Puts bytes on the file: how many it took, 0 or less when it took none.
    using Write = std::function<long(std::string_view)>;

    explicit HeldText(std::size_t cap) : cap_(cap) {}

    bool empty() const { return text_.empty() && lost_lines_ == 0; }

    // `text` waits behind what already waits, or is counted.
    void keep(std::string_view text);

    // Writes what waits, then the count of lost lines; false while the file
    // refuses (the rest waits, even the rest of a line partly written).
    bool write_with(const Write& write);

private:
    bool put(const Write& write);

    std::size_t cap_;
    std::string text_;
    std::uint64_t lost_lines_ = 0;
};

}  // namespace win32
