#pragma once
// The general-purpose random number generator of FIPS 186-2 (b = 160, the
// SHA-1 based G, no reduction modulo q), as a value type and as the one
// process-wide generator key generation uses. XKEY is kept as a 160-bit
// big-endian number.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vxalg {

class Fips186Generator {
public:
    using State = std::array<std::uint8_t, 20>;

    explicit Fips186Generator(const State& xkey = State{}) noexcept : xkey_(xkey) {}
    ~Fips186Generator();
    Fips186Generator(const Fips186Generator&) = delete;
    Fips186Generator& operator=(const Fips186Generator&) = delete;

    // Fills `out` window by window: each window takes 20 seed bytes (wrapping
    // round the seed) as XSEED, read when the window starts, and gives two
    // outputs (40 bytes) of which as many as still needed are written. `out`
    // may be the seed itself. False only for an empty seed with output asked.
    bool generate(const std::uint8_t* seed, std::size_t seed_length, std::uint8_t* out,
                  std::size_t out_length) noexcept;

    const State& xkey() const noexcept { return xkey_; }
    void set_xkey(const State& xkey) noexcept { xkey_ = xkey; }

private:
    State xkey_;
};

// The process-wide generator, under a mutex of its own so that concurrent
// key generations never share a half-advanced XKEY. Made at XKEY 0 on first
// use. 1 on success, 0 on failure.
int fips186_generate(const std::uint8_t* seed, std::size_t seed_length, std::uint8_t* out,
                     std::size_t out_length) noexcept;

// Cleanses and drops the process-wide XKEY; the next use starts from 0.
void fips186_release() noexcept;

// Start-up: the known-answer test from XKEY 0, after which the process-wide
// XKEY is set from the platform's random source, so no two processes start
// from one public state. False when the answer is wrong or the random
// source fails.
bool fips186_self_test() noexcept;

}  // namespace vxalg
