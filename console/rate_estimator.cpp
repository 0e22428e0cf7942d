// The estimator's arithmetic, in 64 bits so 50 figures near 2^32 seconds
// add up without wrapping.

#include "rate_estimator.h"

#include <algorithm>
#include <functional>

namespace {

// Turns jumpy remaining-time figures into a steadier one through two rings: add stores a figure,
// and estimate averages the largest ones, stores that average and answers the mean of the stored
// averages. Calling estimate therefore changes state. A zero slot in either ring means nothing was
// written there.
constexpr std::uint32_t window_size = 20;

}  // namespace

void VXLX_rate_estimator::reset() noexcept {
    samples_.fill(0);
    means_.fill(0);
    last_sample_ = ring_size;
    last_mean_ = ring_size;
    count_ = 0;
}

void VXLX_rate_estimator::add(std::uint32_t seconds) noexcept {
    if (seconds == 0) return;
    // The first test keeps the "none written yet" index out of the array. 2100 then 101 gives 20
    // and stays; 2100 then 100 gives 21 and clears both rings.
    if (last_sample_ != ring_size && samples_[last_sample_] / seconds > window_size) reset();
    last_sample_ = advance(last_sample_);
    samples_[last_sample_] = seconds;
    count_ = std::min(count_ + 1, ring_size);
}

std::uint32_t VXLX_rate_estimator::estimate() noexcept {
    std::array<std::uint32_t, ring_size> ordered = samples_;
    std::sort(ordered.begin(), ordered.end(), std::greater<>());
    // Past 20 figures the largest one is an outlier of the start and is left out.
    const std::uint32_t first = count_ > window_size ? 2 : 1;
    // With 30 figures, positions 2 to 21 of the descending order are averaged.
    const std::uint32_t last = count_ > window_size ? window_size + 1 : count_;
    std::uint64_t sum = 0;
    std::uint32_t added = 0;
    for (std::uint32_t position = first; position <= last && added < window_size; ++position) {
        const std::uint32_t value = ordered[position - 1];
        if (value == 0) continue;
        sum += value;
        ++added;
    }
    const std::uint64_t mean = added == 0 ? 0 : sum / added;
    last_mean_ = advance(last_mean_);
    // Storing at least 1 keeps a written average distinct from an empty slot.
    means_[last_mean_] = static_cast<std::uint32_t>(std::max<std::uint64_t>(mean, 1));

    std::uint64_t mean_sum = 0;
    std::uint32_t held = 0;
    for (const std::uint32_t m : means_) {
        mean_sum += m;
        if (m != 0) ++held;
    }
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(mean_sum / std::max<std::uint32_t>(held, 1), 1));
}
