#pragma once
// Smooths the service's remaining-time figures for the progress text: the
// service estimates afresh at every step, so single figures jump. The
// estimator keeps the last 50 figures and the last 50 averages it gave, and
// answers the mean of those averages. Not thread-safe (one page thread).

#include <array>
#include <cstdint>

class VXLX_rate_estimator {
public:
    static constexpr std::uint32_t ring_size = 50;

    VXLX_rate_estimator() noexcept { reset(); }

    // Forgets every figure and every average.
    void reset() noexcept;
    // Adds a remaining time in seconds; 0 is ignored. A figure more than 20
    // times below the last one (integer division) starts the estimate anew
    // from it alone: the conversion took a turn the old figures don't know.
    void add(std::uint32_t seconds) noexcept;
    // Averages the largest figures (leaving out the largest one once more
    // than 20 are held), keeps that average and answers the mean of the
    // averages kept; at least 1.
    std::uint32_t estimate() noexcept;

private:
    // Ring positions run 0..49; ring_size stands for "none written yet".
    static std::uint32_t advance(std::uint32_t index) noexcept {
        return index >= ring_size - 1 ? 0 : index + 1;
    }

    std::array<std::uint32_t, ring_size> samples_{};
    std::uint32_t last_sample_ = ring_size;
    std::uint32_t count_ = 0;
    std::array<std::uint32_t, ring_size> means_{};
    std::uint32_t last_mean_ = ring_size;
};
