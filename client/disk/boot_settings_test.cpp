// The banner and hook flags byte as the boot code receives them.

#include "disk/boot_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "support/host_double.h"
#include "support/temp_machine.h"

namespace {

// Each row fixes one rule of the scan. "|||" shows that pairs are taken from the left, "%d%d%d"
// that the third placeholder is copied, and "%s" and "%n" that other directives pass through
// without using up a version number.
TEST(BootBanner, FormatsBarsAndTheFirstTwoVersionPlaceholdersOnly) {
    struct Case {
        const char* name;
        const char* text;
        std::string banner;
    };
    const Case cases[] = {
        {"default", "Starting Quorvane Sentorin for PC v%d.%d||Please wait...||",
         "Starting Quorvane Sentorin for PC v5.2\n\rPlease wait...\n\r"},
        {"single bar stays", "a|b||c", "a|b\n\rc"},
        {"three bars", "|||", "\n\r|"},
        {"adjacent placeholders", "%d%d%d", "52%d"},
        {"string directive copied", "%s%d %s", "%s5 %s"},
        {"store directive copied", "x%n%d%n", "x%n5%n"},
        {"lone percent at the end", "v%d.%", "v5.%"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_boot_banner(c.text), c.banner);
    }
}

TEST(BootBanner, ReadsTheSettingAndCutsItToTheNarrowBuffer) {
    HostDouble host;
    // No setting has been made yet, so this checks the built-in default after narrowing and
    // formatting.
    EXPECT_EQ(make_boot_banner(host),
              "Starting Quorvane Sentorin for PC v5.2\n\rPlease wait...\n\r");
    host.set_setting(u"Disk", u"Boot.Message", u"%n%s||%d");
    EXPECT_EQ(make_boot_banner(host), "%n%s\n\r5");
    // 400 characters exceed the 256-byte narrow buffer, so 255 remain once the terminator has its
    // place.
    host.set_setting(u"Disk", u"Boot.Message", std::u16string(400, u'x'));
    EXPECT_EQ(make_boot_banner(host), std::string(VXLX_BOOT_MESSAGE_BYTES - 1, 'x'));
}

TEST(HookFlags, DefaultFollowsTheWindowsVersionAndTheSettingReplacesIt) {
    struct Case {
        const char* name;
        unsigned major, minor;
        std::u16string setting;
        std::uint8_t flags;
    };
    // The rows cover the change of default between 5.1 and 5.2, then settings that override it on
    // either side. 258 is 256 + 2 and leaves 2. Twenty nines are one less than 10 to the 20th, a
    // multiple of 256, so the low byte is 0xFF.
    const Case cases[] = {
        {"5.1 default", 5, 1, u"", 15},     {"5.0 default", 5, 0, u"", 15},
        {"5.2 default", 5, 2, u"", 2},      {"6.0 default", 6, 0, u"", 2},
        {"7 on 5.1", 5, 1, u"7", 7},        {"7 on 6.0", 6, 0, u"7", 7},
        {"leading digits", 6, 0, u"12ab", 12}, {"no digits", 5, 1, u"x1", 0},
        {"low byte kept", 6, 0, u"258", 2}, {"very long number", 6, 0, u"99999999999999999999", 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hook_flags_for(c.major, c.minor, c.setting), c.flags);
    }
}

TEST(HookFlags, ComputedFromTheMachineVersionAndTheHostSetting) {
    struct Case {
        const char* version;
        const char16_t* setting;  // null: not set
        std::uint8_t flags;
    };
    // The first three rows leave the setting out, so the version alone decides; the fourth shows
    // the setting winning over the default of 2.
    const Case cases[] = {
        {"5.1.2600", nullptr, 15}, {"5.2.3790", nullptr, 2}, {"6.0.6000", nullptr, 2},
        {"6.0.6000", u"7", 7},     {"5.1.2600", u"", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // The machine is set up before compute_hook_flags asks for the version, and it lives for
        // one pass of the loop, so each case has its own version.
        TempMachine machine(std::string("[machine]\nVersion = ") + c.version + "\n");
        HostDouble host;
        if (c.setting) host.set_setting(u"Boot", u"HookFlags", c.setting);
        EXPECT_EQ(compute_hook_flags(host), c.flags);
    }
}

}  // namespace
