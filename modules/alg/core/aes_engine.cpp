// Chooses the block layer once per process from CPUID, and routes the
// single-block functions of aes_key.h through it.

#include "core/aes_engine.h"

#include <cpuid.h>

#include "core/aes_key.h"

namespace vxalg {
namespace {

bool cpu_has_aes() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kAes = 1u << 25;  // the AES layer needs SSE2 besides, which x86-64 has
    return (ecx & kAes) != 0;
}

}  // namespace

bool aes_ni_supported() noexcept {
    static const bool supported = cpu_has_aes();
    return supported;
}

const AesEngine* aes_engine(AesPath path) noexcept {
    if (path == AesPath::portable) return &aes_portable_engine;
    return aes_ni_supported() ? &aes_ni_engine : nullptr;
}

const AesEngine& aes_active_engine() noexcept {
    static const AesEngine& engine = aes_ni_supported() ? aes_ni_engine : aes_portable_engine;
    return engine;
}

void aes_encrypt_block(const std::uint8_t* encrypt_schedule, const std::uint8_t* in,
                       std::uint8_t* out) {
    aes_active_engine().encrypt_block(encrypt_schedule, in, out);
}

void aes_decrypt_block(const std::uint8_t* decrypt_schedule, const std::uint8_t* in,
                       std::uint8_t* out) {
    aes_active_engine().decrypt_block(decrypt_schedule, in, out);
}

}  // namespace vxalg
