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

// The order of the checks matters: XGETBV raises an invalid-opcode fault unless the OSXSAVE bit is
// set, and the leaf 7 query overwrites the ecx that held that bit.
bool cpu_has_vaes() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kOsXsave = 1u << 27;
    if ((ecx & kOsXsave) == 0) return false;
    // Leaf 7 is divided into subleaves, so the subleaf number 0 must be passed too, which plain
    // __get_cpuid does not do.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kAvx512f = 1u << 16, kVaes = 1u << 9;
    if ((ebx & kAvx512f) == 0 || (ecx & kVaes) == 0) return false;
    // The system must save the SSE, AVX and the three AVX-512 state parts.
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // 0xE6 is bits 1, 2, 5, 6 and 7, and all must be set. A system that saves only x87, SSE and
    // AVX state gives 0x07; masked, that is 0x06, so the answer is false.
    constexpr unsigned kZmmState = 0xE6;
    return (lo & kZmmState) == kZmmState;
}

}  // namespace

bool aes_ni_supported() noexcept {
    static const bool supported = cpu_has_aes();
    return supported;
}

bool aes_vaes_supported() noexcept {
    static const bool supported = cpu_has_aes() && cpu_has_vaes();
    return supported;
}

const AesEngine* aes_engine(AesPath path) noexcept {
    switch (path) {
        case AesPath::portable:
            return &aes_portable_engine;
        case AesPath::aes_ni:
            return aes_ni_supported() ? &aes_ni_engine : nullptr;
        case AesPath::vaes:
            return aes_vaes_supported() ? &aes_vaes_engine : nullptr;
    }
    // Reached only by a value outside the three enumerators.
    return nullptr;
}

const AesEngine& aes_active_engine() noexcept {
    // The reference binds directly to one of the layer objects, so nothing is copied. The widest
    // layer is tested first because a processor that passes the VAES test also passes the AES-NI
    // one.
    static const AesEngine& engine = aes_vaes_supported() ? aes_vaes_engine
                                     : aes_ni_supported() ? aes_ni_engine
                                                          : aes_portable_engine;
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
