// PBKDF2 with HMAC-SHA1: the published vectors, the library's promises for
// iteration count 0 and empty inputs, and long passwords and outputs.

#include "vxlx/module_signature.h"

#include <array>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Calls pbkdf2_hmac_sha1 directly, without an environment. Known results are compared as hex; the
// other tests compare derivations with each other or check what a refused call leaves in the
// buffer. Valid inputs mostly go through derive, which also expects the call to succeed, while
// null pointers and zero lengths are passed by hand.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

std::vector<std::uint8_t> derive(const std::string& password, const std::string& salt,
                                 std::uint32_t iterations, std::uint32_t length) {
    // The filler makes bytes the function did not write stand out from the expected ones.
    std::vector<std::uint8_t> out(length, 0xAA);
    EXPECT_TRUE(pbkdf2_hmac_sha1(password.data(), static_cast<std::uint32_t>(password.size()),
                                 salt.data(), static_cast<std::uint32_t>(salt.size()), iterations,
                                 out.data(), length));
    return out;
}

// RFC 6070, without its 16,777,216-iteration case.
TEST(Pbkdf2HmacSha1, GivesThePublishedVectors) {
    struct Case {
        // Strings with a length of their own, because the last case has a zero byte inside both
        // password and salt.
        std::string password, salt;
        std::uint32_t iterations, length;
        const char* expected;
    };
    const Case cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(derive(c.password, c.salt, c.iterations, c.length)), c.expected)
            << c.password << " " << c.iterations;
}

TEST(Pbkdf2HmacSha1, IterationCountZeroIsOne) {
    // Forty bytes span two SHA-1 blocks, so the rule is checked beyond the first.
    EXPECT_EQ(derive("password", "salt", 0, 40), derive("password", "salt", 1, 40));
}

// A password past the HMAC block size is hashed first; the expected value
// comes from an independent implementation.
TEST(Pbkdf2HmacSha1, HashesAPasswordLongerThanABlock) {
    // One byte more than SHA-1's 64-byte block.
    std::string password(65, '\0');
    // Gives the bytes 0 to 64, so the password also starts with a zero byte.
    std::iota(password.begin(), password.end(), '\0');
    EXPECT_EQ(hex(derive(password, "salt", 2, 20)), "5b925ac6bc0ce1f8cbfc8f1d8db6f20b7aa9bcdd");
}

TEST(Pbkdf2HmacSha1, LongOutputExtendsTheShortOne) {
    const auto long_key = derive("password", "salt", 3, 128);
    const auto short_key = derive("password", "salt", 3, 20);
    EXPECT_TRUE(std::equal(short_key.begin(), short_key.end(), long_key.begin()));
    // The second block must differ from the first, which rules out output that merely repeats one
    // block.
    EXPECT_NE(std::vector<std::uint8_t>(long_key.begin() + 20, long_key.begin() + 40), short_key);
}

TEST(Pbkdf2HmacSha1, EmptyAndInvalidInputsHaveDefinedResults) {
    std::array<std::uint8_t, 20> out{};
    // Null is fine as long as its length is 0; both inputs then count as empty.
    ASSERT_TRUE(pbkdf2_hmac_sha1(nullptr, 0, nullptr, 0, 1, out.data(), 20));
    EXPECT_EQ(hex({out.begin(), out.end()}), "1e437a1c79d75be61e91141dae20affc4892cc99");

    out.fill(0x55);
    EXPECT_TRUE(pbkdf2_hmac_sha1("pw", 2, "salt", 4, 1, out.data(), 0));
    EXPECT_EQ(out[0], 0x55) << "nothing is written for an output length of 0";

    // Null with a length of 4 is refused. The buffer still held 0x55 from above, so the zeros
    // checked next were written by this call.
    EXPECT_FALSE(pbkdf2_hmac_sha1(nullptr, 4, "salt", 4, 1, out.data(), 20));
    EXPECT_EQ(out, (std::array<std::uint8_t, 20>{})) << "a failure leaves zeros, not stale bytes";
    EXPECT_FALSE(pbkdf2_hmac_sha1("pw", 2, nullptr, 4, 1, out.data(), 20));
    // With no output buffer there is nothing to wipe, and the call must simply return false.
    EXPECT_FALSE(pbkdf2_hmac_sha1("pw", 2, "salt", 4, 1, nullptr, 20));
}

}  // namespace
