// The time-remaining text: the table of strings by hours, minutes and
// seconds, the dots, and the state the pages share.

#include "progress_text.h"

#include "rate_estimator.h"
#include "win32/format.h"

#include <array>
#include <mutex>

namespace {

constexpr std::u16string_view all_dots = u".....";

// The string for minutes and seconds when the time is under an hour.
VXLX_string_call minutes_call(int m, int s) {
    // Above ten minutes the seconds are dropped: 700 s gives {11}, while 645 s still gives {10,
    // 45}. The caller has taken out whole hours, so both values stay below 60.
    if (m > 10) return {4091, {m}};
    if (m >= 2) {
        if (s == 0) return {4091, {m}};
        return s == 1 ? VXLX_string_call{4085, {m, s}} : VXLX_string_call{4082, {m, s}};
    }
    if (m == 1) {
        if (s == 0) return {4090, {1}};
        return s == 1 ? VXLX_string_call{4084, {1, s}} : VXLX_string_call{4083, {1, s}};
    }
    // Zero seconds lands here too and gives 4086 with {0}.
    return s == 1 ? VXLX_string_call{4087, {1}} : VXLX_string_call{4086, {s}};
}

// One mutex guards both the estimator and the dots, so each function below takes it before
// touching either.
struct shared_progress {
    std::mutex mutex;
    VXLX_rate_estimator estimator;
    VXLX_dot_counter dots;
};

shared_progress& shared() {
    // Built on the first call, and the language makes that initialisation safe when threads race
    // for it.
    static shared_progress state;
    return state;
}

}  // namespace

// Rounds down only, in steps of ten minutes above two hours and five minutes above one: 3700
// becomes 3600, 4000 becomes 3900.
std::uint32_t VXLX_round_remaining(std::uint32_t seconds) noexcept {
    if (seconds > 7200) return seconds - seconds % 600;
    if (seconds > 3600) return seconds - seconds % 300;
    return seconds;
}

VXLX_string_call VXLX_time_text_call(std::uint32_t seconds) {
    // The split works on the rounded value, so 3700 s reads as exactly one hour and takes 4088.
    const std::uint32_t rounded = VXLX_round_remaining(seconds);
    const int h = static_cast<int>(rounded / 3600);
    const int m = static_cast<int>(rounded % 3600 / 60);
    const int s = static_cast<int>(rounded % 60);
    if (h > 1) return {4089, {h}};
    if (h == 1) {
        if (m == 0) return {4088, {1}};
        return m == 1 ? VXLX_string_call{4080, {1, m}} : VXLX_string_call{4079, {1, m}};
    }
    return minutes_call(m, s);
}

std::u16string VXLX_time_text_prefix(bool encrypt, std::uint8_t letter, VXLX_string_source strings) {
    std::u16string prefix = strings(encrypt ? VXLX_IDS_ENCRYPTING : VXLX_IDS_DECRYPTING);
    // A letter of 0 leaves the bare string; 67 appends " C:".
    if (letter != 0) {
        prefix += u' ';
        prefix += static_cast<char16_t>(letter);
        prefix += u':';
    }
    return prefix;
}

std::u16string VXLX_time_text(std::uint32_t seconds, bool encrypt, std::uint8_t letter,
                              std::size_t dots, VXLX_string_source strings) {
    const VXLX_string_call call = VXLX_time_text_call(seconds);
    const std::u16string format = strings(call.string_id);
    const std::u16string prefix = VXLX_time_text_prefix(encrypt, letter, strings);
    // Slot 0 holds a pointer into prefix, which must therefore outlive the formatting; the numbers
    // follow from slot 1.
    std::array<win32::FormatArg, 3> args{prefix.c_str(), 0, 0};
    for (std::size_t i = 0; i < call.arguments.size(); ++i) args[i + 1] = call.arguments[i];
    std::u16string text(win32::format_cap + 1, u'\0');
    // Only the filled slots are passed, and the buffer is then cut to the length the formatter
    // reports.
    text.resize(win32::format_to_args(std::span<WCHAR>(text.data(), text.size()), format.c_str(),
                                      std::span(args).first(call.arguments.size() + 1))
                    .length);
    text += all_dots.substr(0, std::min(dots, all_dots.size()));
    return text;
}

std::size_t VXLX_dot_counter::next() noexcept {
    // The counter runs 9 down to 0 and wraps, so halving it yields each length twice: 9 and 8 give
    // one dot, 1 and 0 give five.
    if (--counter_ < 0) counter_ = 9;
    return all_dots.size() - static_cast<std::size_t>(counter_ / 2);
}

void VXLX_reset_shared_estimate() noexcept {
    shared_progress& state = shared();
    const std::lock_guard lock(state.mutex);
    // The dots keep their place in the cycle.
    state.estimator.reset();
}

std::uint32_t VXLX_shared_estimate(std::uint32_t seconds) noexcept {
    shared_progress& state = shared();
    const std::lock_guard lock(state.mutex);
    // Adding and reading under one lock keeps another caller's sample from slipping in between.
    state.estimator.add(seconds);
    return state.estimator.estimate();
}

std::size_t VXLX_next_shared_dots() noexcept {
    shared_progress& state = shared();
    const std::lock_guard lock(state.mutex);
    return state.dots.next();
}
