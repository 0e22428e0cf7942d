#pragma once
// Turns the disk object's per-chunk notices into progress records for the
// next sink: percent of the whole work list done and the seconds left,
// estimated from a moving window of the last 200 chunks so a change of disk
// speed shows within that many chunks.

#include <array>
#include <cstdint>

#include "disk/crypt_work_list.h"
#include "vxlx/progress_sink.h"
#include "win32/types.h"

inline constexpr std::size_t VXLX_CRYPT_PROGRESS_SAMPLES = 200;

// Shared by every estimator of one apply_cryption call, zeroed at its start.
// Samples are newest first.
struct VXLX_crypt_progress_state {
    VXLX_progress_sink* next = nullptr;              // borrowed
    const VXLX_crypt_work_item* item = nullptr;      // borrowed; the item being converted
    std::uint64_t total = 0;                         // sectors of all items
    std::uint64_t done = 0;
    std::array<DWORD, VXLX_CRYPT_PROGRESS_SAMPLES> time_samples{};    // milliseconds
    std::array<DWORD, VXLX_CRYPT_PROGRESS_SAMPLES> sector_samples{};
    DWORD last_tick = 0;
};

class VXLX_crypt_progress_estimator : public VXLX_progress_sink {
public:
    // Milliseconds of a tick counter that may wrap.
    using Tick = DWORD (*)();

    // `state` is borrowed and must point at the current item before the
    // first chunk notice. `tick` defaults to the platform's tick count.
    explicit VXLX_crypt_progress_estimator(VXLX_crypt_progress_state& state, Tick tick = nullptr);

    // A VXLX_MSG_CRYPT_CHUNK of exactly 36 bytes updates the state and sends
    // VXLX_MSG_CRYPT_PROGRESS to the next sink, returning its answer (0
    // without one). Anything else is answered 0 and not forwarded. An empty
    // list counts as done (100 %, 0 s); a window without sectors, or
    // nothing left, estimates 0 s.
    DWORD estimator_notify(DWORD message, const void* data, DWORD size);
    DWORD notify(DWORD message, const void* data, DWORD size) override {
        return estimator_notify(message, data, size);
    }

private:
    VXLX_crypt_progress_state& state_;
    Tick tick_;
};
