// The FIPS 186-2 generator. G is one raw SHA-1 compression, which only the
// low-level SHA-1 interface gives; it is deprecated in OpenSSL 3, so the
// warning is silenced for this file alone.

#include "core/fips186.h"
#include "core/no_destructor.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/sha.h>

#include "win32/crypt_provider.h"

namespace vxalg {
namespace {

using State = Fips186Generator::State;
constexpr std::size_t kBytes = 20;
constexpr std::size_t kOutputsPerWindow = 2;

// (a + b + carry_in) mod 2^160, big-endian, into `sum` (may alias either).
void add_mod(const State& a, const State& b, unsigned carry_in, State& sum) {
    // Working from byte 19 down to byte 0, each column sums to at most 255 + 255 + 1 = 511, so the
    // carry is 0 or 1. The carry out of byte 0 is dropped, which is the reduction modulo 2^160.
    // Both inputs are read before sum[i] is written, which makes aliasing work.
    unsigned carry = carry_in;
    for (std::size_t i = kBytes; i-- > 0;) {
        const unsigned total = unsigned(a[i]) + unsigned(b[i]) + carry;
        sum[i] = static_cast<std::uint8_t>(total);
        carry = total >> 8;
    }
}

void store_be(std::uint8_t* p, unsigned int w) {
    p[0] = std::uint8_t(w >> 24);
    p[1] = std::uint8_t(w >> 16);
    p[2] = std::uint8_t(w >> 8);
    p[3] = std::uint8_t(w);
}

// G(XVAL): XVAL and 44 zero bytes through one compression from the SHA-1
// initial value, no padding or length.
void g_function(const State& xval, State& x) {
    std::uint8_t block[SHA_CBLOCK] = {};
    std::memcpy(block, xval.data(), kBytes);
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    // Transform runs the bare compression; SHA1_Final would append padding and a length and so
    // give another function.
    SHA1_Transform(&ctx, block);
    store_be(x.data(), ctx.h0);
    store_be(x.data() + 4, ctx.h1);
    store_be(x.data() + 8, ctx.h2);
    store_be(x.data() + 12, ctx.h3);
    store_be(x.data() + 16, ctx.h4);
    // The context's words equal the output and the block holds XVAL, so neither may stay on the
    // stack.
    OPENSSL_cleanse(&ctx, sizeof ctx);
    OPENSSL_cleanse(block, sizeof block);
}

// The 32-byte seed and the answer the generator gives for it from XKEY 0.
constexpr std::uint8_t kKatSeed[32] = {
    0xad, 0x9c, 0xe3, 0xa1, 0xe0, 0xc3, 0xcb, 0x71, 0xf0, 0xe8, 0xd4, 0xb5, 0xa0, 0x93, 0x85, 0xf5,
    0x7b, 0x2f, 0x6c, 0x4e, 0x8d, 0x1a, 0x0e, 0x5c, 0x3b, 0x7f, 0x9d, 0x2e, 0x4a, 0x6c, 0x8b, 0x0f};
// 32 bytes take one window: all 20 bytes of the first output and 12 of the second, so the answer
// also depends on XKEY advancing between them.
constexpr std::uint8_t kKatOutput[32] = {
    0x5b, 0x00, 0x3e, 0x70, 0x2d, 0xd5, 0x06, 0xa7, 0xe5, 0x14, 0x23, 0x89, 0x45, 0xb3, 0x95, 0x33,
    0x17, 0x82, 0xc0, 0x12, 0x70, 0xc5, 0x61, 0xf7, 0x71, 0x78, 0x25, 0xf6, 0xcc, 0xa9, 0xb6, 0x1c};

// An empty optional means not made yet or released; the mutex guards both that and XKEY.
struct ProcessGenerator {
    std::mutex mutex;
    std::optional<Fips186Generator> generator;
};

ProcessGenerator& process_generator() {
    static NoDestructor<ProcessGenerator> instance;
    return instance.get();
}

// Draws 20 bytes for a new XKEY. CRYPT_VERIFYCONTEXT asks for a context without a stored key
// container, and the context is released whether or not the draw worked.
bool random_state(State& state) {
    const CryptProviderTable& providers = win32::crypt_provider_table();
    HCRYPTPROV context = 0;
    if (!providers.acquire_context(&context, nullptr, nullptr, PROV_RSA_FULL,
                                   CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    const bool drawn = providers.gen_random(context, kBytes, state.data()) != FALSE;
    providers.release_context(context, 0);
    return drawn;
}

}  // namespace

// Resetting or replacing the process-wide generator runs this too, so an old XKEY is cleansed at
// that point.
Fips186Generator::~Fips186Generator() { OPENSSL_cleanse(xkey_.data(), xkey_.size()); }

bool Fips186Generator::generate(const std::uint8_t* seed, std::size_t seed_length,
                                std::uint8_t* out, std::size_t out_length) noexcept {
    if (out_length == 0) return true;
    if (seed == nullptr || seed_length == 0 || out == nullptr) return false;
    State xseed, xval, x;
    std::size_t written = 0;
    for (std::size_t window = 0; written < out_length; ++window) {
        for (std::size_t i = 0; i < kBytes; ++i) {
            // With a 32-byte seed, window 1 takes bytes 20 to 31 and then 0 to 7. When `out` is
            // the seed, it reads bytes that window 0 has already overwritten.
            xseed[i] = seed[(kBytes * window + i) % seed_length];
        }
        // Both outputs advance XKEY even when the first fills the request.
        for (std::size_t n = 0; n < kOutputsPerWindow; ++n) {
            add_mod(xkey_, xseed, 0, xval);
            g_function(xval, x);
            // The carry-in supplies the 1 in XKEY = (1 + XKEY + x) mod 2^160.
            add_mod(xkey_, x, 1, xkey_);
            // For 50 bytes the takes are 20, 20, 10 and 0; the last copies nothing but its round
            // still moves XKEY on.
            const std::size_t take = std::min(kBytes, out_length - written);
            std::memcpy(out + written, x.data(), take);
            written += take;
        }
    }
    OPENSSL_cleanse(xseed.data(), kBytes);
    OPENSSL_cleanse(xval.data(), kBytes);
    OPENSSL_cleanse(x.data(), kBytes);
    return true;
}

int fips186_generate(const std::uint8_t* seed, std::size_t seed_length, std::uint8_t* out,
                     std::size_t out_length) noexcept {
    ProcessGenerator& p = process_generator();
    std::lock_guard lock(p.mutex);
    if (!p.generator) p.generator.emplace();
    return p.generator->generate(seed, seed_length, out, out_length) ? 1 : 0;
}

void fips186_release() noexcept {
    ProcessGenerator& p = process_generator();
    std::lock_guard lock(p.mutex);
    p.generator.reset();
}

// The known answer runs on a local generator, so a failure here or in the random draw leaves the
// process-wide one as it was.
bool fips186_self_test() noexcept {
    std::uint8_t out[sizeof kKatOutput];
    Fips186Generator known;
    if (!known.generate(kKatSeed, sizeof kKatSeed, out, sizeof out) ||
        std::memcmp(out, kKatOutput, sizeof out) != 0) {
        return false;
    }
    State fresh;
    if (!random_state(fresh)) return false;
    ProcessGenerator& p = process_generator();
    std::lock_guard lock(p.mutex);
    p.generator.emplace(fresh);
    OPENSSL_cleanse(fresh.data(), kBytes);
    return true;
}

}  // namespace vxalg

#pragma GCC diagnostic pop
