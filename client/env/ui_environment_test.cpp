// The user-interface environment over the recording double of the user
// interface library: each routed slot reaches its export with its
// arguments and no owner window; the rest stays the headless environment's.

#include "vxlx/ui_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/environment_test_installation.h"
#include "ui_recording_double.h"

namespace {

using ui_double::UiArgument;

// Checks that each routed call of the user-interface environment reaches the matching library
// export with the right arguments. A double takes the library's place: it records function names
// and arguments and can be scripted with a result and output texts. Numbers, texts and addresses
// are wrapped into one argument type, so a whole call compares as a single list. Many calls go
// through the host interfaces, which also checks that the overrides are reached from there.
UiArgument n(std::uint64_t value) { return value; }
UiArgument t(std::u16string value) { return value; }
UiArgument a(const void* pointer) { return std::uint64_t(reinterpret_cast<std::uintptr_t>(pointer)); }
// Stands for a null text, which the double records differently from an empty one.
const UiArgument no_text{};
const UiArgument no_parent = n(0);

class UiEnvironmentTest : public ::testing::Test {
protected:
    // The double's records live outside the fixture, so they are cleared on both sides of each
    // test.
    void SetUp() override { ui_double::reset(); }
    void TearDown() override { ui_double::reset(); }

    // Takes the calls and empties the record, so each check sees only what happened since the
    // previous one. The count is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value; an empty list yields a blank call instead of reading a missing first
    // element.
    ui_double::UiCall only_call() {
        const auto calls = ui_double::calls();
        EXPECT_EQ(calls.size(), 1u);
        ui_double::reset();
        return calls.empty() ? ui_double::UiCall{} : calls.front();
    }

    // Must come before the environment, which is built from its module.
    EnvironmentInstallation installation;
    VXLX_ui_environment environment{installation.module, nullptr, nullptr};
};

}  // namespace

TEST_F(UiEnvironmentTest, DisplaysAndErrorTextsGoToTheLibrary) {
    // Reporting an error ends in the same display. The text given here does not reach the library,
    // which gets a null text and length 0.
    static_cast<VXLX_host&>(environment).report_error(0xE0010001, "ignored");
    auto call = only_call();
    EXPECT_EQ(call.function, "VXUI_display_error");
    EXPECT_EQ(call.arguments, (std::vector<UiArgument>{n(0xE0010001), no_text, n(0), no_parent}));

    static_cast<VXLX_host&>(environment).display_error(5);
    EXPECT_EQ(only_call().function, "VXUI_display_error");

    // A script holds the result, then the texts to write into the first and second output buffers.
    ui_double::script("VXUI_get_error_description", {0, u"Karte gesperrt", {}});
    WCHAR text[32] = {};
    static_cast<VXRDR_host&>(environment).get_error_description(0xE0010001, text, 32);
    EXPECT_EQ(std::u16string(text), u"Karte gesperrt");
    call = only_call();
    // The recorded address is the caller's own buffer, so no intermediate copy is made for wide
    // text.
    EXPECT_EQ(call.arguments, (std::vector<UiArgument>{n(0xE0010001), a(text), n(32)}));

    ui_double::script("VXUI_get_error_description", {0, u"Karte gesperrt", {}});
    // Room for five letters and the terminator, so the text is cut after Karte.
    char narrow[6] = {};
    static_cast<VXLX_host&>(environment).get_error_description_a(7, narrow, sizeof narrow);
    EXPECT_STREQ(narrow, "Karte");
    call = only_call();
    EXPECT_EQ(call.arguments[0], n(7));
    // The size of the environment's intermediate buffer, not the caller's 6 bytes.
    EXPECT_EQ(call.arguments[2], n(1024));

    environment.display_password_expiry_warning(4);
    call = only_call();
    EXPECT_EQ(call.function, "VXUI_display_password_expiry_warning");
    EXPECT_EQ(call.arguments, (std::vector<UiArgument>{n(4), no_parent}));

    ui_double::script("VXUI_display_message_ex", {9, {}, {}});
    EXPECT_EQ(environment.display_message_ex(1, 0x30), 9);
    call = only_call();
    EXPECT_EQ(call.arguments, (std::vector<UiArgument>{no_parent, n(1), n(0x30)}));

    ui_double::script("VXUI_wait_for_logon_timeout", {0, {}, {}});
    EXPECT_EQ(environment.wait_for_logon_timeout(15), 0);
    call = only_call();
    EXPECT_EQ(call.arguments, (std::vector<UiArgument>{n(15), no_parent}));
}

TEST_F(UiEnvironmentTest, PromptsGoToTheLibrary) {
    // Called through the token host interface, the view that a caller holding only a host has.
    VXTOK_host& host = environment;
    WCHAR user[256] = u"alice", password[256] = {};

    ui_double::script("VXUI_password_prompt", {3, u"secret", {}});
    EXPECT_EQ(host.password_prompt(u"not shown", password, 0x1), 3);
    EXPECT_EQ(std::u16string(password), u"secret");
    auto call = only_call();
    EXPECT_EQ(call.function, "VXUI_password_prompt");
    // The message is recorded as an empty text, not as the one passed in. The password is recorded
    // by its address.
    EXPECT_EQ(call.arguments,
              (std::vector<UiArgument>{n(0), t(u""), a(password), n(1), no_parent}));

    ui_double::script("VXUI_username_password_prompt", {1, u"bob", u"pw"});
    EXPECT_EQ(host.username_password_prompt(u"m", user, password, 0x1), 1);
    EXPECT_EQ(std::u16string(user), u"bob");
    call = only_call();
    // The user name is recorded as it was on entry, alice, although the buffer already holds bob
    // when this is checked.
    EXPECT_EQ(call.arguments,
              (std::vector<UiArgument>{n(0), t(u""), t(u"alice"), a(password), n(1), no_parent}));

    // No script is set for this call, so the result is the double's own default, 2. The name still
    // in the buffer from the previous prompt is passed in.
    EXPECT_EQ(host.username_prompt(u"m", user, 0x4), 2);
    call = only_call();
    EXPECT_EQ(call.function, "VXUI_username_prompt");
    EXPECT_EQ(call.arguments, (std::vector<UiArgument>{n(0), t(u""), t(u"bob"), n(4), no_parent}));

    EXPECT_EQ(host.new_password_prompt(u"m", password, 0x20000), 2);
    call = only_call();
    EXPECT_EQ(call.function, "VXUI_new_password_prompt");
    EXPECT_EQ(call.arguments, (std::vector<UiArgument>{n(0), a(password), n(0x20000), no_parent}));

    INT polled = 0;
    ui_double::script("VXUI_token_insert_prompt", {1, {}, {}});
    EXPECT_EQ(host.token_insert_prompt(u"Card", u"Reader A", 6, &polled), 1);
    call = only_call();
    EXPECT_EQ(call.function, "VXUI_token_insert_prompt");
    // The address of polled must arrive unchanged, so that the library can work on the caller's
    // variable.
    EXPECT_EQ(call.arguments,
              (std::vector<UiArgument>{t(u"Card"), t(u"Reader A"), n(6), a(&polled), no_parent}));
}

// Slots outside the table stay those of the headless environment.
TEST_F(UiEnvironmentTest, OtherSlotsAreTheBaseEnvironments) {
    EXPECT_EQ(environment.get_flags(), 1u);
    WCHAR dir[VXLX_PATH_CHARS] = {};
    environment.get_module_dir(dir);
    EXPECT_EQ(std::u16string(dir), installation.wide());
    static_cast<VXTOK_host&>(environment).report_event(1, 2);
    // The calls above must leave no trace in the double: none of them may reach the library.
    EXPECT_TRUE(ui_double::calls().empty());
}
