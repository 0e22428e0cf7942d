// The port on libtspi against swtpm behind tcsd: the shared contract and
// the presence facts of an owned TPM, one not owned yet, and no stack.

#include <gtest/gtest.h>

#include "port_contract.h"
#include "support/tpm_fixture.h"

namespace {

using namespace tpm_test;

// Runs the shared suite and two further tests against a live stack. SwtpmSetup keeps one TpmStack
// for a suite test and passes its error() to SetUp, which stops the test when the stack did not
// start. The TEST_F cases get their stack from the fixture and read its facts both through the
// port and through Win32_Tpm.
struct SwtpmSetup {
    TpmStack stack;
    const std::string& error() const { return stack.error(); }
};

}  // namespace

namespace tpm_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Swtpm, PortContract, ::testing::Types<SwtpmSetup>);
}

namespace {

using TpmSwtpm = TpmFixture;

TEST_F(TpmSwtpm, OwnedStackGivesEveryFactThenNoneOnceTcsdStops) {
    auto port = connected_port();
    std::uint8_t major = 0, minor = 0;
    // Each flag starts opposite to the expected value, so a call that returns 0 without writing it
    // fails the test.
    bool disabled = true, deactivated = true, owned = false, enabled = false;
    EXPECT_EQ(port->version(major, minor), 0u);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(port->status(tpm::status_disabled, disabled), 0u);
    EXPECT_EQ(port->status(tpm::status_deactivated, deactivated), 0u);
    EXPECT_EQ(port->is_owned(owned), 0u);
    EXPECT_FALSE(disabled);
    EXPECT_FALSE(deactivated);
    EXPECT_TRUE(owned);
    EXPECT_EQ(win32_tpm_method(u"IsEnabled", enabled), S_OK);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(win32_tpm_method(u"IsOwned", owned), S_OK);
    EXPECT_TRUE(owned);

    ASSERT_TRUE(stack().stop_tcsd());
    EXPECT_EQ(port->is_owned(owned), tpm::tss_comm_failure);  // the stack went away under a context
    EXPECT_EQ(tpm::open_tpm12_port()->connect(), tpm::tss_comm_failure);
    // With no stack the walk itself fails; it does not succeed with IsEnabled false.
    EXPECT_EQ(win32_tpm_method(u"IsEnabled", enabled), WBEM_E_NOT_FOUND);
}

class TpmSwtpmNotOwned : public TpmFixture {
    TpmOwnership ownership() const override { return TpmOwnership::not_owned_yet; }
};

TEST_F(TpmSwtpmNotOwned, IsNotOwnedAndMakesNoKey) {
    auto port = connected_port();
    bool owned = true, enabled = false;
    EXPECT_EQ(port->is_owned(owned), 0u);
    EXPECT_FALSE(owned);
    EXPECT_EQ(win32_tpm_method(u"IsEnabled", enabled), S_OK);
    EXPECT_TRUE(enabled);
    Bytes key;
    // Creation fails before read_blob, the step that fills `key`, so the vector stays empty.
    EXPECT_NE(port->create_bind_key(utf16_bytes(u"pw"), key), 0u);
    EXPECT_TRUE(key.empty());
}

}  // namespace
