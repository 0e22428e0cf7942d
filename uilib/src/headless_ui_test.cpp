// The headless stand-in answers like a user who cancels every prompt, and
// never writes into a buffer it was not asked to fill.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "vxui/vxui.h"

namespace {

// Nine characters put at the front of each buffer before a call. A callee that writes even an
// empty string there changes what view() reads, so equality shows that the start was left alone.
constexpr std::u16string_view sentinel = u"untouched";

struct buffer256 {
    // Zero-filled first, because the copied sentinel brings no terminator of its own and view()
    // reads up to the first null.
    std::array<WCHAR, 256> text{};
    buffer256() { std::copy(sentinel.begin(), sentinel.end(), text.begin()); }
    std::u16string_view view() const { return text.data(); }
};

struct prompt_case {
    const char* name;
    // Gets both buffers whether the prompt uses them or not, so one loop can check them all.
    std::function<INT(WCHAR*, WCHAR*)> call;
};

TEST(HeadlessUi, EveryPromptCancelsAndLeavesItsBuffersAlone) {
    INT polled = 1;
    const prompt_case cases[] = {
        {"password", [](WCHAR* a, WCHAR*) { return VXUI_password_prompt(0, u"m", a, 0, nullptr); }},
        {"username_password",
         [](WCHAR* a, WCHAR* b) { return VXUI_username_password_prompt(0, u"m", a, b, 1, nullptr); }},
        {"username", [](WCHAR* a, WCHAR*) { return VXUI_username_prompt(0, u"m", a, 0, nullptr); }},
        {"new_password",
         [](WCHAR* a, WCHAR*) { return VXUI_new_password_prompt(0, a, VXUI_NEW_PASSWORD_EXPIRED, nullptr); }},
        {"token_insert",
         [&](WCHAR*, WCHAR*) { return VXUI_token_insert_prompt(u"Token", nullptr, 0, &polled, nullptr); }},
    };
    for (const auto& c : cases) {
        buffer256 first, second;
        // 2 is IDCANCEL, the answer of a user who cancels.
        EXPECT_EQ(c.call(first.text.data(), second.text.data()), 2) << c.name;
        EXPECT_EQ(first.view(), sentinel) << c.name;
        EXPECT_EQ(second.view(), sentinel) << c.name;
    }
    // Null texts and buffers have to be accepted too.
    EXPECT_EQ(VXUI_username_password_prompt(0, nullptr, nullptr, nullptr, 0, nullptr), 2);
}

TEST(HeadlessUi, TimeoutRunsOutAndDisplaysAnswerNothing) {
    EXPECT_EQ(VXUI_wait_for_logon_timeout(5, nullptr), 1);
    EXPECT_EQ(VXUI_display_message_ex(nullptr, 1, 0), 0);
    EXPECT_EQ(VXUI_display_message_ex(nullptr, 7, 0), 0);
    VXUI_display_error(0xE0010001, nullptr, 0, nullptr);
    VXUI_display_password_expiry_warning(3, nullptr);
    int marker = 0;
    VXUI_set_gina_dispatch(nullptr, &marker, nullptr, &marker);
    // Withdraws the address of marker, a local that ends with this test.
    VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, nullptr);
}

TEST(HeadlessUi, ErrorDescriptionIsTheBuiltInTextCutToFit) {
    struct size_case {
        DWORD size;
        std::u16string_view expected;
    };
    // The size counts the terminator: 14 holds all 13 characters, 13 cuts one off, and 2 leaves a
    // single letter. At 1 not even a terminator is written, so the sentinel stays.
    const size_case cases[] = {
        {256, u"Unknown error"}, {14, u"Unknown error"}, {13, u"Unknown erro"},
        {5, u"Unkn"},            {2, u"U"},              {1, sentinel},
        {0, sentinel},
    };
    for (const auto& c : cases) {
        buffer256 out;
        VXUI_get_error_description(0xE0050041, out.text.data(), c.size);
        EXPECT_EQ(out.view(), c.expected) << "size " << c.size;
    }
    VXUI_get_error_description(0xE0050041, nullptr, 256);
}

}  // namespace
