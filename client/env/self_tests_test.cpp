// The SHA-1 and signature self-tests, with the SHA-1 answers checked
// against the published values independently of the self-test's own table.

#include "vxlx/module_signature.h"

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "env/module_signature_key.h"
#include "env/self_tests.h"

namespace {

std::string sha1_hex(const std::string& message) {
    unsigned char digest[20];
    unsigned int size = 0;
    EVP_Digest(message.data(), message.size(), digest, &size, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char pair[3];
        // The zero padding matters: byte 0x06 in the "abc" digest must print as "06", or the text
        // would be shorter than 40 characters.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

TEST(Sha1SelfTest, PassesAndMatchesThePublishedDigests) {
    EXPECT_TRUE(sha1_self_test());
    struct Case {
        const char* message;
        const char* digest;
    };
    // The lengths are 3, 56 and 0 bytes. SHA-1 padding adds at least 9 bytes, so 56 becomes 65 and
    // spills into a second 64-byte block, while the other two fit in one.
    const Case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const Case& c : cases) EXPECT_EQ(sha1_hex(c.message), c.digest) << c.message;
}

TEST(SignatureSelfTest, PassesWithTheBuiltInPairAndFailsWhenAnyPartChanges) {
    EXPECT_TRUE(signature_self_test());
    const auto& key = built_in_module_key();
    std::array<std::uint8_t, 20> digest;
    std::array<std::uint8_t, 40> signature;
    std::array<std::uint8_t, 128> y;
    std::ranges::copy(built_in_self_test_digest(), digest.begin());
    std::ranges::copy(built_in_self_test_signature(), signature.begin());
    std::ranges::copy(key.y, y.begin());
    // The unchanged copies must pass first; otherwise a failing SHA-1 check alone would make each
    // rejection below look right.
    ASSERT_TRUE(signature_self_test(key, digest, signature));

    // Each case flips a single bit in a fresh copy and leaves the other inputs intact, so only
    // that part can cause the refusal.
    auto changed_digest = digest;
    changed_digest[19] ^= 1;
    EXPECT_FALSE(signature_self_test(key, changed_digest, signature));
    auto changed_signature = signature;
    changed_signature[0] ^= 1;
    EXPECT_FALSE(signature_self_test(key, digest, changed_signature));
    y[127] ^= 1;
    EXPECT_FALSE(signature_self_test({key.p, key.q, key.g, y}, digest, signature));
    // Uses the unaltered key.y cut from 128 to 127 bytes, so here the length alone is wrong.
    EXPECT_FALSE(signature_self_test({key.p, key.q, key.g, key.y.first(127)}, digest, signature));
}

}  // namespace
