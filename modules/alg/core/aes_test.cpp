// The cipher and its modes on both block layers: the published examples,
// an EVP oracle for the buffer transform, and the two layers against each
// other on random keys, initial values and lengths.

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/aes_engine.h"
#include "core/aes_known_answers.h"
#include "core/aes_modes.h"
#include "core/aes_vectors.h"
#include "core/evp_reference.h"

namespace vxalg {
namespace {

namespace v = aes_vectors;
using test::Bytes;

std::vector<const AesEngine*> engines() {
    std::vector<const AesEngine*> all{aes_engine(AesPath::portable)};
    if (const AesEngine* ni = aes_engine(AesPath::aes_ni)) all.push_back(ni);
    if (const AesEngine* wide = aes_engine(AesPath::vaes)) all.push_back(wide);
    return all;
}

VXALG_key key_from(const std::uint8_t* bytes) {
    VXALG_key key{};
    aes_set_keys(key.encrypt_schedule, key.decrypt_schedule, bytes);
    return key;
}

Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    if (n != 0) RAND_bytes(b.data(), int(n));
    return b;
}

Bytes crypt(const AesEngine& engine, std::uint16_t mode, const VXALG_key& key,
            const std::uint8_t* iv, Bytes data) {
    std::uint8_t v[16];
    std::memcpy(v, iv, 16);
    aes_crypt(engine, mode, v, key, data.data(), data.size());
    return data;
}

TEST(Aes, PublishedExamplesPassOnEveryLayer) {
    const VXALG_key key = key_from(v::key);
    for (const AesEngine* engine : engines()) {
        SCOPED_TRACE(engine->name);
        for (int i = 0; i < 4; ++i) {
            std::uint8_t block[16];
            engine->encrypt_block(key.encrypt_schedule, v::plaintext[i], block);
            EXPECT_EQ(0, std::memcmp(block, v::ecb[i], 16)) << "ECB block " << i;
            engine->decrypt_block(key.decrypt_schedule, v::ecb[i], block);
            EXPECT_EQ(0, std::memcmp(block, v::plaintext[i], 16)) << "ECB block " << i;
        }
        // CBC over all four blocks in one call, both ways, in place.
        std::uint8_t data[64], chain[16];
        std::memcpy(data, v::plaintext, 64);
        std::memcpy(chain, v::iv, 16);
        aes_cbc_blocks(*engine, AES_MODE_ENCRYPT, chain, key, data, sizeof data);
        EXPECT_EQ(0, std::memcmp(data, v::cbc, 64));
        EXPECT_EQ(0, std::memcmp(chain, v::cbc[3], 16));
        std::memcpy(chain, v::iv, 16);
        aes_cbc_blocks(*engine, 0, chain, key, data, sizeof data);
        EXPECT_EQ(0, std::memcmp(data, v::plaintext, 64));

        std::uint8_t cfb[18];
        std::memcpy(cfb, v::plaintext, sizeof cfb);
        aes_cfb8(*engine, AES_MODE_ENCRYPT, v::iv, key, cfb, sizeof cfb);
        EXPECT_EQ(0, std::memcmp(cfb, v::cfb8, sizeof cfb));
        aes_cfb8(*engine, 0, v::iv, key, cfb, sizeof cfb);
        EXPECT_EQ(0, std::memcmp(cfb, v::plaintext, sizeof cfb));

        EXPECT_TRUE(aes_self_test(*engine));
    }
}

TEST(Aes, CbcLeavesTheTailAndAnEmptyChainAlone) {
    const VXALG_key key = key_from(v::key);
    for (const AesEngine* engine : engines()) {
        SCOPED_TRACE(engine->name);
        for (std::uint16_t mode : {AES_MODE_ENCRYPT, std::uint16_t(0)}) {
            Bytes data = random_bytes(16 * 9 + 7);  // the AES-NI group of 8, one more, a tail
            const Bytes before = data;
            std::uint8_t chain[16];
            std::memcpy(chain, v::iv, 16);
            aes_cbc_blocks(*engine, mode, chain, key, data.data(), 15);
            EXPECT_EQ(data, before);
            EXPECT_EQ(0, std::memcmp(chain, v::iv, 16));
            aes_cbc_blocks(*engine, mode, chain, key, data.data(), data.size());
            EXPECT_TRUE(std::equal(data.end() - 7, data.end(), before.end() - 7));
        }
    }
}

TEST(Aes, BufferTransformMatchesTheEvpOracle) {
    const Bytes key = random_bytes(32);
    const VXALG_key schedules = key_from(key.data());
    for (std::size_t length : {0u, 5u, 16u, 17u, 33u, 512u}) {
        SCOPED_TRACE(length);
        const Bytes iv = random_bytes(16), plain = random_bytes(length);
        const Bytes expected = test::evp_crypt(true, key.data(), iv.data(), plain);
        for (const AesEngine* engine : engines()) {
            SCOPED_TRACE(engine->name);
            const Bytes cipher = crypt(*engine, AES_MODE_ENCRYPT, schedules, iv.data(), plain);
            EXPECT_EQ(cipher, expected);
            EXPECT_EQ(crypt(*engine, 0, schedules, iv.data(), cipher), plain);
        }
    }
}

TEST(Aes, BothLayersAgreeOnRandomKeysAndLengths) {
    const std::vector<const AesEngine*> all = engines();
    if (all.size() < 2) GTEST_SKIP() << "this processor has no AES instructions";
    std::mt19937 lengths(12345);
    for (int round = 0; round < 200; ++round) {
        const Bytes key = random_bytes(32), iv = random_bytes(16);
        const Bytes plain = random_bytes(lengths() % 1100);
        const VXALG_key schedules = key_from(key.data());
        const Bytes portable = crypt(*all[0], AES_MODE_ENCRYPT, schedules, iv.data(), plain);
        ASSERT_EQ(crypt(*all[1], AES_MODE_ENCRYPT, schedules, iv.data(), plain), portable);
        ASSERT_EQ(crypt(*all[1], 0, schedules, iv.data(), portable), plain);
        ASSERT_EQ(crypt(*all[0], 0, schedules, iv.data(), portable), plain);
    }
}

// Every layer's sector path, both ways, against the portable layer's
// transform one sector at a time (and that, for the first sector, against
// the EVP oracle), on a random key and random data.
void check_sector_paths(std::size_t sector_bytes, std::size_t count, std::uint32_t first) {
    SCOPED_TRACE(testing::Message() << sector_bytes << " x " << count << " from " << first);
    const Bytes key = random_bytes(32);
    const VXALG_key schedules = key_from(key.data());
    const Bytes plain = random_bytes(sector_bytes * count);
    const std::vector<const AesEngine*> all = engines();
    Bytes expected = plain;
    for (std::size_t k = 0; k < count; ++k) {
        std::uint8_t iv[16];
        test::block_iv(first + std::uint32_t(k), iv);
        aes_crypt(*all[0], AES_MODE_ENCRYPT, iv, schedules, expected.data() + k * sector_bytes,
                  sector_bytes);
    }
    if (count != 0) {
        std::uint8_t iv[16];
        test::block_iv(first, iv);
        ASSERT_EQ(Bytes(expected.begin(), expected.begin() + sector_bytes),
                  test::evp_crypt(true, key.data(), iv,
                                  Bytes(plain.begin(), plain.begin() + sector_bytes)));
    }
    for (const AesEngine* engine : all) {
        SCOPED_TRACE(engine->name);
        Bytes data = plain;
        aes_crypt_sectors(*engine, AES_MODE_ENCRYPT, schedules, first, sector_bytes, count,
                          data.data());
        ASSERT_EQ(data, expected);
        aes_crypt_sectors(*engine, 0, schedules, first, sector_bytes, count, data.data());
        ASSERT_EQ(data, plain);
    }
}

// Counts around the group sizes (encryption 32, 16, 8, 4 on zmm and 8 on
// xmm; decryption 16 and 4 on zmm, 8 on xmm) and every tail after them;
// sectors of 8, 7 (a group of 4, 2 and 1 registers), 9 and 1 whole
// registers, of odd blocks and with a byte tail; numbers that wrap past
// 2^32 inside a call, inside a group of 4 and inside a last, partly used
// register of initial values.
TEST(Aes, SectorPathsMatchOneSectorAtATime) {
    struct Case {
        std::size_t sector_bytes, count;
        std::uint32_t first;
    };
    const Case cases[] = {{512, 1, 0},
                          {512, 8, 5},
                          {512, 16, 0xFFFFFFF8u},
                          {512, 37, 0xFFFFFFF0u},
                          {512, 58, 0xFFFFFFE8u},
                          {512, 7, 0xFFFFFFFEu},
                          {512, 63, 0xFFFFFFC3u},
                          {1024, 12, 0xFFFFFFF9u},
                          {448, 21, 0xFFFFFFF5u},
                          {576, 6, 11},
                          {4096, 19, 1000},
                          {48, 33, 7},
                          {16, 17, 0xFFFFFFFFu},
                          {64, 40, 3},
                          {64, 3, 0xFFFFFFFFu},
                          {520, 9, 2},
                          {100, 10, 9},
                          {512, 0, 0}};
    for (const Case& c : cases) {
        for (int round = 0; round < 3; ++round) {
            check_sector_paths(c.sector_bytes, c.count, c.first);
            if (HasFatalFailure()) return;
        }
    }
}

// Random sector sizes (mostly whole blocks, some with a byte tail), counts
// from 0 to 80 and first numbers near the wrap.
TEST(Aes, SectorPathsMatchOnRandomSizesAndCounts) {
    std::mt19937 pick(2026);
    for (int round = 0; round < 150; ++round) {
        const std::size_t blocks = 1 + pick() % 40;
        const std::size_t sector_bytes = 16 * blocks + (round % 10 == 0 ? pick() % 16 : 0);
        const std::size_t count = pick() % 81;
        const std::uint32_t first = round % 2 == 0 ? std::uint32_t(0) - std::uint32_t(pick() % 90)
                                                   : std::uint32_t(pick());
        check_sector_paths(sector_bytes, count, first);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace vxalg
