#pragma once
// What the port's implementations share inside vx_tpm: the wipe every copy
// of a secret goes through, the two kinds of context, and big-endian reads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tpm/tpm_test_hooks.h"

namespace tpm::detail {

// OPENSSL_cleanse, seen by the FakeTpm in place (if any).
void wipe(void* data, std::size_t size, WipedKind kind);

std::unique_ptr<tpm12_port> make_tspi_port();
std::unique_ptr<tpm12_port> make_fake_port(std::shared_ptr<FakeTpm::State> state);

// The FakeTpm in place, or null.
std::shared_ptr<FakeTpm::State> fake_in_place();
void put_fake_in_place(std::shared_ptr<FakeTpm::State> state);
void record_wipe(FakeTpm::State& state, WipedKind kind, std::size_t size, bool zeroed);

// Registers the Win32_Tpm provider for its lifetime. One static instance
// sits beside open_tpm12_port, so every program or module that uses the
// port serves the class, and one that is unloaded takes it away again.
struct Win32TpmRegistration {
    Win32TpmRegistration();
    ~Win32TpmRegistration();
};

inline std::uint32_t read_be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace tpm::detail
