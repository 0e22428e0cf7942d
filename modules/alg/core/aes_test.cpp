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

// The sector path of every layer against the portable layer's transform one
// sector at a time: counts around the lane widths (8, 16 and 32) and their
// tails, sector sizes of whole registers, of odd blocks and with a byte
// tail, and numbers that wrap past 2^32 inside a call.
TEST(Aes, SectorPathsMatchOneSectorAtATime) {
    const std::vector<const AesEngine*> all = engines();
    struct Case {
        std::size_t sector_bytes, count;
        std::uint32_t first;
    };
    const Case cases[] = {{512, 1, 0},
                          {512, 8, 5},
                          {512, 16, 0xFFFFFFF8u},
                          {512, 37, 0xFFFFFFF0u},
                          {512, 58, 0xFFFFFFE8u},
                          {4096, 19, 1000},
                          {48, 33, 7},
                          {16, 17, 0xFFFFFFFFu},
                          {64, 40, 3},
                          {520, 9, 2},
                          {100, 10, 9},
                          {512, 0, 0}};
    for (const Case& c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message()
                         << c.sector_bytes << " x " << c.count << " from " << c.first);
            const Bytes key = random_bytes(32);
            const VXALG_key schedules = key_from(key.data());
            const Bytes plain = random_bytes(c.sector_bytes * c.count);
            Bytes expected = plain;
            for (std::size_t k = 0; k < c.count; ++k) {
                std::uint8_t iv[16];
                test::block_iv(c.first + std::uint32_t(k), iv);
                aes_crypt(*all[0], AES_MODE_ENCRYPT, iv, schedules,
                          expected.data() + k * c.sector_bytes, c.sector_bytes);
            }
            if (round == 0 && c.count != 0) {
                std::uint8_t iv[16];
                test::block_iv(c.first, iv);
                ASSERT_EQ(Bytes(expected.begin(), expected.begin() + c.sector_bytes),
                          test::evp_crypt(true, key.data(), iv,
                                          Bytes(plain.begin(), plain.begin() + c.sector_bytes)));
            }
            for (const AesEngine* engine : all) {
                SCOPED_TRACE(engine->name);
                Bytes data = plain;
                aes_crypt_sectors(*engine, AES_MODE_ENCRYPT, schedules, c.first, c.sector_bytes,
                                  c.count, data.data());
                ASSERT_EQ(data, expected);
                aes_crypt_sectors(*engine, 0, schedules, c.first, c.sector_bytes, c.count,
                                  data.data());
                ASSERT_EQ(data, plain);
            }
        }
    }
}

}  // namespace
}  // namespace vxalg
