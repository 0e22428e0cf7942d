// The console client host: the slots it answers itself (flags, boot message,
// error texts) and its trace line, through the library's trace scopes too.

#include "client_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_test_installation.h"
#include "util/trace_scope.h"
#include "win32/clock_test_hooks.h"
#include "win32/threads_test_hooks.h"

namespace {

using namespace console_test;
using ui_double::UiArgument;

// Widens to 64 bits first, so that small literals and a module address become arguments of the
// same kind and can be compared.
UiArgument n(std::uint64_t value) { return value; }

class ClientHostTest : public ::testing::Test {
protected:
    // The settings are in place before a test builds its host, which is why the hosts are locals
    // of the tests and not members here.
    explicit ClientHostTest(const char* settings = settings_traced) : installation_(settings) {}

    ConsoleInstallation installation_;
};

class UntracedClientHostTest : public ClientHostTest {
protected:
    // There is no [Debug] section, so Trace is not on for this fixture.
    UntracedClientHostTest() : ClientHostTest("[disk]\nboot.message=From the INI\n") {}
};

TEST_F(ClientHostTest, FlagsAndTheBootMessageFromTheConsolesStrings) {
    CVxLxKrdClientHost host(installation_.module);
    // Both flags together, read through two interfaces to show that they share the override.
    EXPECT_EQ(static_cast<VXTOK_host&>(host).get_flags(), 0x10001u);
    EXPECT_EQ(static_cast<VXRDR_host&>(host).get_flags(), 0x10001u);

    const std::u16string message = u"Starting Drive Encryption||Please wait...|| ";
    struct Case {
        const char* name;
        const char16_t* section;
        const char16_t* key;
        DWORD size;
        std::u16string expected;
    };
    // The message has 44 characters. A buffer of 64 takes it; one of exactly 44 has no room for
    // the terminator, so the settings file answers instead. The first case also mixes the case of
    // section and key.
    const Case cases[] = {
        {"the string fits", u"DISK", u"Boot.Message", 64, message},
        {"one character short", u"disk", u"boot.message", static_cast<DWORD>(message.size()),
         u"From the INI"},
        {"another key", u"disk", u"other", 64, u"fallback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sized exactly to the case and filled with '#', so the text compares equal only if the
        // slot terminates it within the size it was given.
        std::vector<WCHAR> out(c.size, u'#');
        static_cast<VXLX_host&>(host).get_setting_string(c.section, c.key, u"fallback", out.data(),
                                                         c.size);
        EXPECT_EQ(std::u16string(out.data()), c.expected);
    }
}

TEST_F(ClientHostTest, ErrorTextsComeFromBesideThePlugIn) {
    CVxLxKrdClientHost host(installation_.module);
    ui_double::script("VXUI_get_error_description", {0, u"Zugriff verweigert", {}});
    WCHAR text[64] = {};
    static_cast<VXRDR_host&>(host).get_error_description(5, text, 64);
    EXPECT_EQ(std::u16string(text), u"Zugriff verweigert");
    ui_double::script("VXUI_get_error_description", {0, u"Zugriff verweigert", {}});
    char narrow[8] = {};
    static_cast<VXLX_host&>(host).get_error_description_a(5, narrow, sizeof narrow);
    // Eight bytes hold seven characters and the terminator, so the text is cut after "Zugriff".
    EXPECT_STREQ(narrow, "Zugriff");

    const auto calls = ui_double::calls();
    // Two calls for each description: the module is handed over anew every time, and before the
    // text is asked for.
    ASSERT_EQ(calls.size(), 4u);
    // 0 and 2 are where the two pairs start; i + 1 is the request for the text that follows.
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(calls[i].function, "VXUI_set_gina_dispatch");
        EXPECT_EQ(calls[i].arguments,
                  (std::vector<UiArgument>{n(0), n(0), n(0),
                                           n(reinterpret_cast<std::uintptr_t>(installation_.module))}));
        EXPECT_EQ(calls[i + 1].function, "VXUI_get_error_description");
        EXPECT_EQ(calls[i + 1].arguments[0], n(5));
    }
}

// ---- trace

std::string prefix() { return "13:04:05.678 0000BEEF "; }

// Fixes everything that varies in a line's prefix. clock_ must be declared before use_clock_,
// which refers to it and has to be gone before it is destroyed.
class TracedHost : public ClientHostTest {
protected:
    // With UTC as local time the fake clock's 13:04:05.678 appears in the log unshifted.
    win32::ScopedTimeZone zone_{"UTC0"};
    win32::FakeClock clock_{SYSTEMTIME{2024, 3, 0, 5, 13, 4, 5, 678}};
    win32::ScopedClock use_clock_{clock_};
    win32::ScopedThreadId thread_{0xBEEF};
};

TEST_F(TracedHost, ScopeLinesIndentNestedCallsAndLongLinesAreCut) {
    CVxLxKrdClientHost host(installation_.module);
    // Cleared after the host is built, so that only the lines of the scopes below are compared.
    installation_.clear_log();
    int outer_number = 0, inner_number = 0;
    {
        VXLX_trace_scope outer("Console::outer");
        // The expected lines use the numbers the scopes report, so the test does not depend on how
        // many scopes were opened before it.
        outer_number = outer.sequence();
        {
            VXLX_trace_scope inner("Console::inner");
            inner_number = inner.sequence();
            inner.print("%s %d", "value", 7);
        }
    }
    const std::string outer_text = "Console::outer (" + std::to_string(outer_number) + ")";
    const std::string inner_text = "Console::inner (" + std::to_string(inner_number) + ")";
    // A scope writes its "+" line before it indents and its "-" line after it has stepped back, so
    // the two align. The printed line stands inside both scopes: two levels of two spaces.
    EXPECT_EQ(installation_.log(), prefix() + "+ " + outer_text + "\n" +
                                       prefix() + "  + " + inner_text + "\n" +
                                       prefix() + "    " + inner_text + ": value 7\n" +
                                       prefix() + "  - " + inner_text + "\n" +
                                       prefix() + "- " + outer_text + "\n");
    EXPECT_EQ(host.indentation(), 0);

    installation_.clear_log();
    static_cast<VXTOK_host&>(host).trace(0, "%s", std::string(1100, 'x').c_str());
    // A line holds 1023 characters in all: after the 22 of the prefix, 1001 of the 1100 remain.
    EXPECT_EQ(installation_.log(), prefix() + std::string(1023 - prefix().size(), 'x'));
}

TEST_F(TracedHost, SoDeepAnIndentationThatNoMessageFitsWritesNothing) {
    CVxLxKrdClientHost host(installation_.module);
    {
        std::vector<std::unique_ptr<VXLX_trace_scope>> scopes;
        for (int i = 0; i < 520; ++i)
            scopes.push_back(std::make_unique<VXLX_trace_scope>("Console::deep"));
        installation_.clear_log();
        static_cast<VXTOK_host&>(host).trace(0, "lost\n");
        // 520 levels take 1040 spaces, more than a whole line holds. The message is dropped
        // entirely, without even a prefix, and no file is made.
        EXPECT_FALSE(installation_.log_exists());
        // 22 bytes of prefix and 500 levels leave 2 bytes: one character shows.
        while (scopes.size() > 500) scopes.pop_back();
        installation_.clear_log();
        static_cast<VXTOK_host&>(host).trace(0, "shown\n");
        // 22 and 1000 make 1022 of the 1023 characters, so "s" is the last that fits and the line
        // break is lost as well.
        EXPECT_EQ(installation_.log(), prefix() + std::string(1000, ' ') + "s");
    }
    EXPECT_EQ(host.indentation(), 0);
}

TEST_F(UntracedClientHostTest, WithTracingOffNoLogIsMade) {
    CVxLxKrdClientHost host(installation_.module);
    static_cast<VXTOK_host&>(host).trace(0, "nothing\n");
    { VXLX_trace_scope scope("Console::quiet"); }
    // Neither the direct line nor the two lines of a scope may create the file.
    EXPECT_FALSE(installation_.log_exists());
}

// Counts plain trace lines only; it leaves the notices of scopes entered and left to the base
// class.
class CountingSink : public VXLX_trace_sink {
public:
    void trace(std::uint32_t, const char*, va_list) override { ++lines; }
    int lines = 0;
};

TEST_F(ClientHostTest, ThePreviousSinkComesBackWhenTheHostGoes) {
    CountingSink previous;
    // The sink found here is kept and put back at the end: `previous` lives on this test's stack,
    // and the process must not go on pointing to it.
    VXLX_trace_sink* before = VXLX_set_trace_sink(&previous);
    {
        CVxLxKrdClientHost host(installation_.module);
        VXLX_trace(0, "to the host\n");
        EXPECT_EQ(previous.lines, 0);
        EXPECT_NE(installation_.log().find("to the host"), std::string::npos);
    }
    VXLX_trace(0, "to the previous sink\n");
    EXPECT_EQ(previous.lines, 1);
    // Setting a sink returns the one it replaces. This one call thus proves that the host put
    // `previous` back, and restores the sink from before the test.
    EXPECT_EQ(VXLX_set_trace_sink(before), &previous);
}

}  // namespace
