#pragma once
// The time-remaining text of the encryption page: "Encrypting D:<tab>About 5
// minutes remaining..." from the estimator's figure. The choice of string and
// numbers is pure (so a table can test it); the text is that string formatted
// with the prefix, then a run of dots that moves on at every update so the
// user sees the figure is alive.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console_strings.h"

// A console string and the numbers that follow the prefix in it.
struct VXLX_string_call {
    UINT string_id = 0;
    std::vector<int> arguments;

    bool operator==(const VXLX_string_call&) const = default;
};

// Long times are shown coarsely: above two hours rounded down to ten
// minutes, above one hour to five.
std::uint32_t VXLX_round_remaining(std::uint32_t seconds) noexcept;
// The string (4079-4091) and numbers for `seconds`, rounded as above.
VXLX_string_call VXLX_time_text_call(std::uint32_t seconds);
// "Encrypting" or "Decrypting", then " D:" when a letter is given (not 0).
std::u16string VXLX_time_text_prefix(bool encrypt, std::uint8_t letter,
                                     VXLX_string_source strings = &VXLX_console_string);
// The whole text: the chosen string formatted with the prefix and its
// numbers (bounded), then `dots` dots.
std::u16string VXLX_time_text(std::uint32_t seconds, bool encrypt, std::uint8_t letter,
                              std::size_t dots,
                              VXLX_string_source strings = &VXLX_console_string);

// How many dots the next update shows: 1, 1, 2, 2, ... 5, 5 and round again,
// starting (from 6) in the middle, at 3.
class VXLX_dot_counter {
public:
    std::size_t next() noexcept;

private:
    int counter_ = 6;
};

// The estimator and the dot counter all pages of the process share, made at
// the first progress update. Thread-safe.
void VXLX_reset_shared_estimate() noexcept;
// Adds the service's figure and returns the smoothed estimate.
std::uint32_t VXLX_shared_estimate(std::uint32_t seconds) noexcept;
std::size_t VXLX_next_shared_dots() noexcept;
