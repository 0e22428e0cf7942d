// Provider contexts: any listed provider opens, contexts draw random bytes
// and are refused once released.

#include "win32/crypt_provider.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "win32/errors.h"

namespace {

// Checks the life of a provider context through the public calls: acquire, draw, release, and
// refusal afterwards. Provider names and types that differ widely must all open, since the
// implementation ignores them. Comparisons of random data rely on chance collisions being
// negligible: two equal 64-byte draws have odds of 1 in 2^512.
TEST(CryptProvider, AnyProviderOpensAndDrawsRandomBytes) {
    const struct {
        const char* name;
        DWORD type;
    } providers[] = {{nullptr, PROV_RSA_FULL}, {"Microsoft Base Cryptographic Provider v1.0", 1},
                     {"A provider nobody installed", 24}};
    for (const auto& p : providers) {
        SCOPED_TRACE(p.name ? p.name : "(default)");
        HCRYPTPROV context = 0;
        ASSERT_TRUE(CryptAcquireContextA(&context, nullptr, p.name, p.type, 0));
        EXPECT_NE(context, 0u);
        std::array<BYTE, 64> a{}, b{};
        ASSERT_TRUE(CryptGenRandom(context, DWORD(a.size()), a.data()));
        ASSERT_TRUE(CryptGenRandom(context, DWORD(b.size()), b.data()));
        EXPECT_NE(a, b);
        EXPECT_NE(a, (std::array<BYTE, 64>{}));
        EXPECT_TRUE(CryptReleaseContext(context, 0));
    }
}

// Asks for 1 MiB, a size at which getrandom can return a short count, so the fill loop is
// exercised.
TEST(CryptProvider, LargeRequestsAreFilledWhole) {
    HCRYPTPROV context = 0;
    ASSERT_TRUE(CryptAcquireContextA(&context, nullptr, nullptr, PROV_RSA_FULL, 0));
    std::vector<BYTE> big(1 << 20, 0);
    ASSERT_TRUE(CryptGenRandom(context, DWORD(big.size()), big.data()));
    // The last page is as random as the first: no short read left zeros.
    EXPECT_NE(std::vector<BYTE>(big.end() - 4096, big.end()), std::vector<BYTE>(4096, 0));
    EXPECT_TRUE(CryptReleaseContext(context, 0));
}

TEST(CryptProvider, ClosedOrBadArgumentsAreRefused) {
    HCRYPTPROV context = 0;
    ASSERT_TRUE(CryptAcquireContextA(&context, nullptr, nullptr, PROV_RSA_FULL, 0));
    BYTE byte = 0;
    // Needs a context that is still open, because the handle is checked before the buffer. The
    // length is 1 since a null buffer with length 0 is accepted.
    EXPECT_FALSE(CryptGenRandom(context, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(CryptReleaseContext(context, 0));
    EXPECT_FALSE(CryptReleaseContext(context, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The buffer is valid here, so the released handle is the sole reason for refusal.
    EXPECT_FALSE(CryptGenRandom(context, 1, &byte));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CryptAcquireContextA(nullptr, nullptr, nullptr, PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
