// The progress estimate behind the crypt progress records. All arithmetic
// is 64-bit and truncating; the guards keep an empty list, a window of
// zero-sector busy notices and an overshooting count from dividing by zero
// or wrapping into absurd estimates.

#include "disk/crypt_progress_estimator.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "win32/time.h"

namespace {

// Shifts the window one place towards the back, which drops the oldest sample, and puts the newest
// in front. The ranges overlap, hence the backward copy. The sum is 64-bit because 200 DWORD
// values can exceed 32 bits.
template <class Samples>
std::uint64_t push_sample(Samples& samples, DWORD newest) {
    std::copy_backward(samples.begin(), samples.end() - 1, samples.end());
    samples.front() = newest;
    return std::accumulate(samples.begin(), samples.end(), std::uint64_t{0});
}

// The defaults are the answer for finished work, returned unchanged when the list is empty or the
// count has reached the total.
struct Estimate {
    DWORD percent = 100;
    DWORD seconds_left = 0;
};

Estimate estimate(const VXLX_crypt_progress_state& s, std::uint64_t time_sum,
                  std::uint64_t sector_sum) {
    Estimate e;
    if (s.total == 0 || s.done >= s.total) return e;
    e.percent = static_cast<DWORD>(s.done * 100 / s.total);
    if (sector_sum == 0) return e;
    // Microseconds keep a fraction that whole milliseconds would lose. 2500 ms over 250 sectors is
    // 10000 us each; 750 sectors left make 7500 ms, reported as 7 s.
    const std::uint64_t us_per_sector = time_sum * 1000 / sector_sum;
    const std::uint64_t ms_left = us_per_sector * (s.total - s.done) / 1000;
    e.seconds_left = static_cast<DWORD>(ms_left / 1000);
    return e;
}

}  // namespace

VXLX_crypt_progress_estimator::VXLX_crypt_progress_estimator(VXLX_crypt_progress_state& state,
                                                             Tick tick)
    : state_(state), tick_(tick != nullptr ? tick : &GetTickCount) {}

DWORD VXLX_crypt_progress_estimator::estimator_notify(DWORD message, const void* data,
                                                      DWORD size) {
    if (message != VXLX_MSG_CRYPT_CHUNK || size != sizeof(VXLX_crypt_chunk) || data == nullptr) {
        return 0;
    }
    VXLX_crypt_chunk chunk;
    std::memcpy(&chunk, data, sizeof chunk);
    state_.done += chunk.chunk_sectors;

    const DWORD now = tick_();
    // Unsigned subtraction survives a counter wrap: from 0xFFFFFF00 to 0x100 is 0x200. last_tick
    // must hold the start time before the first chunk, or the first sample measures from whatever
    // it held.
    const std::uint64_t time_sum = push_sample(state_.time_samples, now - state_.last_tick);
    const std::uint64_t sector_sum = push_sample(state_.sector_samples, chunk.chunk_sectors);
    state_.last_tick = now;

    const Estimate e = estimate(state_, time_sum, sector_sum);
    // Checked only after the state is updated, so the count and the window advance even without a
    // next sink.
    if (state_.next == nullptr) return 0;
    VXLX_crypt_progress progress{};
    if (state_.item != nullptr) {
        progress.disk = state_.item->disk;
        progress.drive_letter = state_.item->drive_letter;
        progress.encrypt = state_.item->encrypt;
    }
    progress.percent = e.percent;
    progress.seconds_left = e.seconds_left;
    return state_.next->notify(VXLX_MSG_CRYPT_PROGRESS, &progress, sizeof progress);
}
