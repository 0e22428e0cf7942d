// FakeUser as token tests lean on it: users found and opened from its table
// with token data of their own, checks answering or throwing as scripted,
// the SID text read through the attribute control, and unscripted slots
// refusing.

#include "support/fake_user.h"

#include <gtest/gtest.h>

#include "support/call_outcome.h"
#include "vxlx/attribute_id.h"

TEST(FakeUser, ScriptsWhatATokenAsksOfAUser) {
    FakeUser user(5);
    user.add_user(6, u"Bob");
    EXPECT_EQ(user.find_by_name(u"bOB"), 6u);
    EXPECT_EQ(thrown([&] { return user.find_by_name(u"carol"); }), 0xE0010020u);
    EXPECT_EQ(thrown([&] { user.open(7); }), 0xE0010020u);

    const BYTE five[] = {5, 5};
    user.set_token_data(0x01008004, five, sizeof five, 1);
    user.open(6);
    EXPECT_EQ(user.get_id(), 6u);
    EXPECT_EQ(user.get_token_data(0x01008004, nullptr, 0), 0u);  // Bob's own, empty
    EXPECT_EQ(user.token_data_of(5), std::vector<BYTE>(five, five + 2));

    user.answer_check(FakeUser::Check::password_expiry, 3);
    user.fail_check(FakeUser::Check::logon_allowed, 0xE0010030);
    EXPECT_EQ(user.check_password_expiry(u"pw", nullptr), 3u);
    EXPECT_EQ(thrown([&] { user.check_logon_allowed(); }), 0xE0010030u);
    EXPECT_EQ(thrown([&] { return user.is_password_change_allowed(); }), 0xE0010003u);
    EXPECT_EQ(thrown([&] { user.unlock(nullptr); }), 0xE0010003u);

    user.set_sid_text(u"S-1");
    VXTOK_attribute_request request{VXDS_ATTR_USER_SID_TEXT, 0, nullptr};
    EXPECT_EQ(user.control(VXTOK_USER_CTL_READ_ATTRIBUTE, &request, sizeof request, 0, 0), 1u);
    EXPECT_EQ(request.size, 8u);
    char16_t sid[4] = {};
    request.buffer = sid;
    user.control(VXTOK_USER_CTL_READ_ATTRIBUTE, &request, sizeof request, 0, 0);
    EXPECT_EQ(std::u16string(sid), u"S-1");

    user.set_state(2, 2);
    user.report_event(0x8000001, 0);
    EXPECT_EQ(user.state_calls(), (std::vector<FakeUser::StateCall>{{2, 2}}));
    EXPECT_EQ(user.events(), (std::vector<FakeUser::Event>{{0x8000001, 0}}));
}
