// The TPM access object on libtspi with swtpm and tcsd: the stored blob
// forms, the unlock secret's round trip, and presence before and after the
// stack goes away, on both Windows lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/token_tpm.h"
#include "support/call_outcome.h"
#include "support/temp_machine.h"
#include "support/tpm_fixture.h"

namespace {

using TpmSwtpm = TpmFixture;
using Bytes = std::vector<std::uint8_t>;

bool present_on(VXLX_tpm& tpm, const char* version) {
    TempMachine machine(std::string("[machine]\nVersion = ") + version + "\n");
    return tpm.is_present();
}

TEST_F(TpmSwtpm, WrapsTheUnlockSecretAndSeesTheStackGo) {
    VXLX_tpm tpm;
    EXPECT_TRUE(present_on(tpm, "5.1.2600"));
    EXPECT_TRUE(present_on(tpm, "6.1.7601"));

    Bytes key(1024), bound(1024), secret(128), back(128);
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(0xC0 ^ i);
    const DWORD key_length = tpm.create_wrap_key(u"user key text", key.data(), DWORD(key.size()));
    ASSERT_EQ(key_length, 559u);
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 4), (Bytes{1, 1, 0, 0}));
    // An unlock secret of the most the token keeps.
    const DWORD secret_length = DWORD(secret.size());
    const DWORD bound_length =
        tpm.encrypt(key.data(), key_length, secret.data(), secret_length, bound.data(), DWORD(bound.size()));
    ASSERT_EQ(bound_length, 256u);
    ASSERT_EQ(tpm.decrypt(u"user key text", key.data(), key_length, bound.data(), bound_length, back.data(),
                          DWORD(back.size())),
              secret_length);
    EXPECT_EQ(back, secret);
    EXPECT_EQ(thrown([&] {
                  return tpm.decrypt(u"user key texT", key.data(), key_length, bound.data(), bound_length,
                                     back.data(), DWORD(back.size()));
              }),
              0xE0010002u);

    ASSERT_TRUE(stack().stop_tcsd());
    EXPECT_FALSE(present_on(tpm, "5.1.2600"));
    EXPECT_FALSE(present_on(tpm, "6.1.7601"));
    EXPECT_EQ(thrown([&] { return tpm.create_wrap_key(u"user key text", key.data(), 1024); }), 0xE007000Du);
}

}  // namespace
