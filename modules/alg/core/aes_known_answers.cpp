// Power-up known-answer test of the cipher and its modes.

#include "core/aes_known_answers.h"

#include <cstring>

#include <openssl/crypto.h>

#include "core/aes_modes.h"
#include "core/aes_vectors.h"

namespace vxalg {
namespace {

namespace v = aes_vectors;

// A key object on the stack, cleansed however the test ends.
struct TestKey {
    VXALG_key key{};
    // Both schedules are made by the same expansion that real keys go through, so a fault there
    // also shows up as a missed answer.
    TestKey() { aes_set_keys(key.encrypt_schedule, key.decrypt_schedule, v::key); }
    ~TestKey() { OPENSSL_cleanse(&key, sizeof key); }
};

bool same(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    return std::memcmp(a, b, n) == 0;
}

bool ecb_passes(const AesEngine& engine, const VXALG_key& key) {
    std::uint8_t block[AES_BLOCK_BYTES];
    for (int i = 0; i < 4; ++i) {
        engine.encrypt_block(key.encrypt_schedule, v::plaintext[i], block);
        if (!same(block, v::ecb[i], sizeof block)) return false;
        // Decrypts in place, which also exercises the promise that input and output may be the
        // same 16 bytes.
        engine.decrypt_block(key.decrypt_schedule, block, block);
        if (!same(block, v::plaintext[i], sizeof block)) return false;
    }
    return true;
}

// Each call gets a single block, so blocks 1 to 3 come out right only if the layer leaves the last
// ciphertext block in the chain after every call, in either direction.
bool cbc_passes(const AesEngine& engine, const VXALG_key& key, std::uint16_t mode) {
    const bool encrypting = mode == AES_MODE_ENCRYPT;
    std::uint8_t chain[AES_BLOCK_BYTES];
    std::memcpy(chain, v::iv, sizeof chain);
    for (int i = 0; i < 4; ++i) {
        std::uint8_t block[AES_BLOCK_BYTES];
        std::memcpy(block, encrypting ? v::plaintext[i] : v::cbc[i], sizeof block);
        aes_cbc_blocks(engine, mode, chain, key, block, sizeof block);
        if (!same(block, encrypting ? v::cbc[i] : v::plaintext[i], sizeof block)) return false;
    }
    return true;
}

bool cfb8_passes(const AesEngine& engine, const VXALG_key& key) {
    std::uint8_t data[sizeof v::cfb8];
    std::memcpy(data, v::plaintext, sizeof data);
    aes_cfb8(engine, AES_MODE_ENCRYPT, v::iv, key, data, sizeof data);
    if (!same(data, v::cfb8, sizeof data)) return false;
    // Both directions can start from the same constant because the mode shifts a private copy of
    // the initial value.
    aes_cfb8(engine, 0, v::iv, key, data, sizeof data);
    return same(data, &v::plaintext[0][0], sizeof data);
}

// The sector path against the single-chain path just checked: sixteen
// sectors (the widest lane count) of the four example blocks, numbered
// across the 2^32 wrap, there and back.
bool sectors_pass(const AesEngine& engine, const VXALG_key& key) {
    // A layer without a sector function has nothing to compare: the sector transform then runs the
    // single-chain path for each sector.
    if (engine.crypt_sectors == nullptr) return true;
    constexpr std::size_t kSectors = 16, kSectorBytes = sizeof v::plaintext;
    // Sectors 0 to 6 get the numbers 0xFFFFFFF9 to 0xFFFFFFFF, sector 7 gets 0 and sector 15 gets
    // 8, so the wrap falls inside a group of eight lanes and not between two groups.
    constexpr std::uint32_t kFirst = 0xFFFFFFF9u;
    std::uint8_t data[kSectors][kSectorBytes];
    for (auto& sector : data) std::memcpy(sector, v::plaintext, kSectorBytes);
    // A layer may do fewer sectors than asked and return how many; only those are compared below.
    const std::size_t done =
        engine.crypt_sectors(key, true, kFirst, kSectorBytes, kSectors, &data[0][0]);
    for (std::size_t k = 0; k < done; ++k) {
        std::uint8_t iv[AES_BLOCK_BYTES], expected[kSectorBytes];
        // The value is rebuilt for each sector, since the transform overwrites it with its
        // chaining value.
        aes_sector_iv(kFirst + static_cast<std::uint32_t>(k), iv);
        std::memcpy(expected, v::plaintext, kSectorBytes);
        aes_crypt(engine, AES_MODE_ENCRYPT, iv, key, expected, kSectorBytes);
        if (!same(data[k], expected, kSectorBytes)) return false;
    }
    // Only the sectors that were encrypted are passed back, and the layer has to take all of them;
    // a smaller count fails the test.
    if (engine.crypt_sectors(key, false, kFirst, kSectorBytes, done, &data[0][0]) != done) {
        return false;
    }
    for (std::size_t k = 0; k < done; ++k) {
        if (!same(data[k], &v::plaintext[0][0], kSectorBytes)) return false;
    }
    return true;
}

}  // namespace

// The calls short-circuit, and the key object's destructor cleanses the schedules on a miss as
// well as on a pass.
bool aes_self_test(const AesEngine& engine) noexcept {
    TestKey test;
    return ecb_passes(engine, test.key) && cbc_passes(engine, test.key, AES_MODE_ENCRYPT) &&
           cbc_passes(engine, test.key, 0) && cfb8_passes(engine, test.key) &&
           sectors_pass(engine, test.key);
}

bool aes_self_test() noexcept {
    const AesEngine& active = aes_active_engine();
    // Comparing addresses avoids testing the portable layer twice when it is already the active
    // one. Otherwise both must pass.
    return aes_self_test(active) &&
           (&active == &aes_portable_engine || aes_self_test(aes_portable_engine));
}

}  // namespace vxalg
