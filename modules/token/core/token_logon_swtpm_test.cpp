// The unlock secret's protection on libtspi with swtpm and tcsd: a logon
// binds it to a new TPM key, the next one unbinds it, and a logon with TPM
// protection off takes it back under the host key.

#include <gtest/gtest.h>

#include "core/token_logon_test_fixture.h"
#include "support/temp_machine.h"
#include "support/tpm_fixture.h"

namespace {

using namespace token_test;

class TokenLogonSwtpm : public LogonFixtureOn<TpmFixture> {
protected:
    void logon_with_password() {
        fills_ = {Fill{.password = password}};
        const auto unlocks = user_.unlocked().size();
        EXPECT_EQ(logon(), 5u);
        EXPECT_EQ(user_.unlocked().size(), unlocks + 1);
        EXPECT_TRUE(host_.displayed_errors().empty());
    }

    TempMachine machine_{"[machine]\nVersion = 5.1.2600\n"};
};

TEST_F(TokenLogonSwtpm, BindsUnbindsAndDropsTheTpmKey) {
    factory_.add_real_tpm();
    make_token();
    store_record(0x3);

    logon_with_password();
    EXPECT_EQ(stored().state, 2u);
    EXPECT_EQ(stored().wrapped_key_length, 559u);
    EXPECT_EQ(stored().bound_secret_length, 256u);
    logon_with_password();  // unbound by the TPM
    EXPECT_EQ(stored().state, 2u);

    set_stored_properties(0x2);
    logon_with_password();
    EXPECT_EQ(stored().state, 1u);
    EXPECT_EQ(stored().wrapped_key_length, 0u);
    logon_with_password();
}

}  // namespace
