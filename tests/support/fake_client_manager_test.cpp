// FakeClientManager's machine moves as the real manager's would, and its
// log names each call with its arguments.

#include "support/fake_client_manager.h"

#include <gtest/gtest.h>

#include <functional>

#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/sid.h"

namespace {

using Call = FakeClientManager::Call;

// Each test drives one FakeClientManager through a sequence of calls and checks the state and log
// it leaves. Failures go through this helper, which turns a thrown VXLX_error into its code and
// gives 0 when the call returns normally. An exception of another type passes through and fails
// the test.
std::uint32_t thrown(const std::function<void()>& call) {
    try {
        call();
    } catch (const VXLX_error& e) {
        return e.code();
    }
    return 0;
}

TEST(FakeClientManager, ActivationMovesTheMachineAndLogsTheArguments) {
    FakeClientManager fake;
    fake.activation_state = 0;
    EXPECT_EQ(thrown([&] { fake.finalise_activation(); }), 0xE0050001u);
    VXLX_auth_data machine_key, recovery_key;
    fake.begin_activation(u"Raved", nullptr, machine_key, recovery_key);
    EXPECT_EQ(fake.get_activation_state(), 1u);
    EXPECT_EQ(recovery_key.get_length(), 32u);
    fake.finalise_activation();
    fake.deactivate();
    EXPECT_EQ(fake.activation_state, 3u);
    fake.reactivate();
    EXPECT_EQ(fake.activation_state, 2u);
    fake.store_machine_id(5, 0x1F);
    // Entry 0 is the refused finalise_activation: a call is logged even when it throws.
    EXPECT_EQ(fake.calls[1], (Call{"begin_activation", "\"Raved\", null"}));
    EXPECT_EQ(fake.calls.back(), (Call{"store_machine_id", "0x5, 0x1f"}));

    fake.fail("deactivate", 0xE0050006);
    EXPECT_EQ(thrown([&] { fake.deactivate(); }), 0xE0050006u);
    // The scripted failure comes before the move, so the machine is still active.
    EXPECT_EQ(fake.activation_state, 2u);
}

TEST(FakeClientManager, UsersAndTheirTokenFlagsFollowTheCalls) {
    FakeClientManager fake;
    fake.users = {{1, u"alice", {}, u"CORP", 0x01008004, {}, 0x1}};
    // Only bits in the mask change: 0x1 loses bit 0x1 and gains 0x10, as the mask 0x11 covers
    // both.
    fake.set_user_token_properties(1, 0x10, 0x11, nullptr, 0, nullptr, 0, 0, 0, nullptr);
    EXPECT_EQ(fake.get_user_token_state(1), 0x10u);
    const DWORD id = fake.add_user(u"bob", u"Bob", u"CORP", VXLX_sid(u"S-1-5-21-1-2-3-1001"),
                                   nullptr, 0, nullptr, 0, 1);
    EXPECT_EQ(fake.calls.back(),
              (Call{"add_user", "\"bob\", \"Bob\", \"CORP\", S-1-5-21-1-2-3-1001, null, null, 0x1"}));
    fake.remove_user(1, 0);
    ASSERT_EQ(fake.users.size(), 1u);
    EXPECT_EQ(fake.users[0].id, id);
    EXPECT_EQ(thrown([&] { fake.get_user_token_state(1); }), 0xE0800009u);
}

}  // namespace
