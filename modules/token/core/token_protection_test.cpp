// The unlock secret's protection after a logon, on FakeTpm: a TPM key is
// made and the secret bound to it when TPM protection is on, dropped when it
// is off, and a failure or a key without a usage secret leaves the secret
// under the host key.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/token_logon_test_fixture.h"
#include "support/temp_machine.h"
#include "tpm/tpm_test_hooks.h"

namespace {

using namespace token_test;
using tpm::TpmCall;

class TokenProtection : public LogonFixture {
protected:
    TokenProtection() {
        factory_.add_real_tpm();
        make_token();
    }

    // A logon with the password that must unlock user 5.
    void logon_with_password() {
        fills_ = {Fill{.password = password}};
        const auto unlocks = user_.unlocked().size();
        EXPECT_EQ(logon(), 5u);
        EXPECT_EQ(user_.unlocked().size(), unlocks + 1);
    }
    bool traced(const std::string& line) const {
        const auto lines = host_.traces();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    tpm::FakeTpm fake_;
    TempMachine machine_{"[machine]\nVersion = 5.1.2600\n"};
};

TEST_F(TokenProtection, BindsToANewTpmKeyAndDropsItWhenProtectionGoesOff) {
    store_record(0x3);
    logon_with_password();
    VXLX_token_fields r = stored();
    EXPECT_EQ(r.state, 2u);
    EXPECT_EQ(r.wrapped_key_length, 559u);
    EXPECT_EQ(r.bound_secret_length, 256u);
    EXPECT_EQ(r.unlock_secret_length, unlock_.size());
    EXPECT_EQ(r.sealed, 1);
    EXPECT_TRUE(std::all_of(std::begin(r.unlock_secret), std::end(r.unlock_secret),
                            [](std::uint8_t b) { return b == 0; }));
    // Unlocks from the bound secret, and keeps the key.
    logon_with_password();
    EXPECT_EQ(stored().state, 2u);
    EXPECT_EQ(fake_.calls(TpmCall::create_bind_key), 1u);

    set_stored_properties(0x2);
    logon_with_password();
    r = stored();
    EXPECT_EQ(r.state, 1u);
    EXPECT_EQ(r.wrapped_key_length, 0u);
    EXPECT_EQ(r.bound_secret_length, 0u);
    EXPECT_TRUE(std::all_of(std::begin(r.wrapped_key), std::end(r.wrapped_key),
                            [](std::uint8_t b) { return b == 0; }));
    logon_with_password();  // under the host key again
    EXPECT_EQ(fake_.secrets_held(), 0u);
}

TEST_F(TokenProtection, FailuresLeaveTheSecretUnderTheHostKey) {
    struct Row {
        const char* name;
        TpmCall call;
        std::uint32_t result;
        DWORD code;
    };
    const Row rows[] = {
        {"key not made", TpmCall::create_bind_key, 0xE0283113, 0xE0800031},
        {"bind refused", TpmCall::bind, 0xE0283005, 0xE0800031},
        {"no stack: no TPM, no key", TpmCall::connect, tpm::tss_comm_failure, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        store_record(0x3);
        const std::vector<BYTE> before = user_.token_data_of(5);
        fake_.fail_at(r.call, r.result);
        fills_ = {Fill{.password = password}};
        EXPECT_EQ(logon(), r.code == 0 ? 5u : r.code);
        fake_.fail_at(r.call, 0);
        EXPECT_EQ(stored().state, 1u);
        if (r.code != 0) {
            EXPECT_EQ(user_.token_data_of(5), before);
            EXPECT_EQ(host_.displayed_errors().back(), r.code);
        }
        logon_with_password();  // and the next logon still unlocks
        EXPECT_EQ(stored().state, 2u);
    }
}

TEST_F(TokenProtection, AStackThatRefusesTheBoundSecretIsShownAndThrown) {
    store_record(0x3);
    logon_with_password();
    const std::vector<BYTE> before = user_.token_data_of(5);
    fake_.fail_at(TpmCall::unbind, 0xE0283113);
    fills_ = {Fill{.password = password}};
    EXPECT_EQ(logon(), 0xE0010002u);
    EXPECT_EQ(host_.displayed_errors().back(), 0xE0010002u);
    EXPECT_EQ(user_.token_data_of(5), before);
}

// A key whose data begins with a zero unit reads as an empty usage secret:
// no TPM key is made for it and the secret stays sealed under the host key.
TEST_F(TokenProtection, EmptyUsageSecretMakesNoTpmKey) {
    Bytes key = key_;
    key[0] = key[1] = 0;
    store_record(0x3, key);
    fills_ = {Fill{.direct_key = true, .direct_factors = 0x3, .key = &key}};
    EXPECT_EQ(logon(), 5u);
    EXPECT_EQ(stored().state, 1u);
    EXPECT_EQ(stored().sealed, 1);
    EXPECT_EQ(stored().wrapped_key_length, 0u);
    EXPECT_EQ(fake_.calls(TpmCall::connect), 0u);
    EXPECT_TRUE(traced("token: no TPM key for a key without a usage secret\n"));
    fills_ = {Fill{.direct_key = true, .direct_factors = 0x3, .key = &key}};
    EXPECT_EQ(logon(), 5u);
    EXPECT_EQ(user_.unlocked().size(), 2u);
}

}  // namespace
