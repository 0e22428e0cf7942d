// The recording double logs what hosts pass and answers what a test scripts.

#include <gtest/gtest.h>

#include <array>

#include "support/fakes/ui_recording_double.h"

namespace {

using ui_double::UiArgument;

// Calls the double's exports directly, as a host would, and checks returned results, filled
// buffers and the log, first with scripted answers and then without. Each test starts with reset
// because the script and log are shared by the whole process.
TEST(UiRecordingDouble, LogsArgumentsAndAnswersFromTheScript) {
    ui_double::reset();
    ui_double::script("VXUI_username_password_prompt", {3, u"alice", u"secret"});

    std::array<WCHAR, 256> user{u'b', u'o', u'b'};
    std::array<WCHAR, 256> password{};
    EXPECT_EQ(VXUI_username_password_prompt(0, u"Log on", user.data(), password.data(), 1, nullptr), 3);
    EXPECT_EQ(std::u16string(user.data()), u"alice");
    EXPECT_EQ(std::u16string(password.data()), u"secret");

    // The one queued answer is used up, so this call cancels and must leave "alice" in the user
    // name buffer.
    EXPECT_EQ(VXUI_username_password_prompt(0, nullptr, user.data(), nullptr, 0, nullptr), 2)
        << "nothing left in the script: cancel";
    EXPECT_EQ(std::u16string(user.data()), u"alice");

    const auto calls = ui_double::calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "VXUI_username_password_prompt");
    ASSERT_EQ(calls[0].arguments.size(), 6u);
    EXPECT_EQ(calls[0].arguments[1], UiArgument(std::u16string(u"Log on")));
    // The buffer holds "alice" by now; the log still says "bob" because the text was copied on
    // entry.
    EXPECT_EQ(calls[0].arguments[2], UiArgument(std::u16string(u"bob")));
    EXPECT_EQ(calls[0].arguments[4], UiArgument(std::uint64_t(1)));
    EXPECT_EQ(calls[1].arguments[1], UiArgument());
    // A null password buffer is logged as address 0, unlike the null message above, which is
    // monostate.
    EXPECT_EQ(calls[1].arguments[3], UiArgument(std::uint64_t(0)));
}

TEST(UiRecordingDouble, UnscriptedCallsGetTheDoublesOwnAnswers) {
    ui_double::reset();
    std::array<WCHAR, 8> text{};
    // Size 5 leaves room for four characters and the terminator, although the array has eight.
    VXUI_get_error_description(0xE0010001, text.data(), 5);
    EXPECT_EQ(std::u16string(text.data()), u"Unkn");
    EXPECT_EQ(VXUI_wait_for_logon_timeout(3, nullptr), 1);
    EXPECT_EQ(VXUI_display_message_ex(nullptr, 1, 0), 0);
    EXPECT_EQ(VXUI_new_password_prompt(0, text.data(), 0x10000, nullptr), 2);

    ui_double::script("VXUI_get_error_description", {0, u"Wrong password", {}});
    VXUI_get_error_description(0xE0010002, text.data(), 8);
    EXPECT_EQ(std::u16string(text.data()), u"Wrong p");
    // Two error descriptions, the time-out, the message and the new password prompt make five;
    // queuing an answer is not logged.
    EXPECT_EQ(ui_double::calls().size(), 5u);
}

}  // namespace
