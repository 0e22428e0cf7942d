// The headless environment: names and settings, trace, text services, the
// answers of a host without a user interface, and the three interfaces of
// one object.

#include "vxlx/environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "env/environment_test_installation.h"
#include "util/crc.h"
#include "util/fold.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Builds an environment over a temporary folder in each test and watches it from outside: by
// return values, by buffers filled with markers beforehand, and by the log and settings files in
// the folder. Many calls go through a reference to one of the base interfaces, so that the
// override reached from there is what gets tested. The helpers before the tests count heap blocks
// through AddressSanitizer's allocation hook; the conversion test arms the counter just around the
// calls it measures and leaves that part out when the hook is not available.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                        void (*)(const volatile void*));
#endif

// Counts heap blocks this thread takes while armed (the sanitizer's hook; the
// hook must not allocate). Without the sanitizer nothing is counted.
thread_local bool counting_allocations = false;
// Atomic because the hook runs on whichever thread allocates, while the flag above is separate for
// each thread.
std::atomic<int> allocations{0};

// Without the sanitizer nothing refers to this function, and the attribute keeps the compiler from
// warning about it.
[[maybe_unused]] void count_allocation(const volatile void*, std::size_t) {
    if (counting_allocations) ++allocations;
}
// The hooks are installed as a pair, so the unused half needs a function too.
[[maybe_unused]] void ignore_free(const volatile void*) {}

bool allocation_counter_available() {
#if defined(__SANITIZE_ADDRESS__)
    // The static installs the hooks once, on the first call. Installing them again would count
    // each block twice.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free) != 0;
    return installed;
#else
    return false;
#endif
}

std::u16string module_dir_of(VXLX_environment& environment) {
    WCHAR dir[VXLX_PATH_CHARS] = {};
    environment.get_module_dir(dir);
    return dir;
}

}  // namespace

TEST(Environment, FilesAreNamedAfterTheModuleUnlessGiven) {
    EnvironmentInstallation installation;
    VXLX_environment defaults(installation.module, nullptr, nullptr);
    EXPECT_EQ(module_dir_of(defaults), installation.wide());
    EXPECT_EQ(defaults.settings_path(), installation.wide("VxHost.INI"));
    EXPECT_EQ(defaults.log_path(), installation.wide("VxHost.LOG"));
    char narrow[VXLX_PATH_CHARS] = {};
    defaults.get_module_dir_a(narrow);
    // Widens byte by byte, which is right because the temporary path is ASCII.
    EXPECT_EQ(std::u16string(narrow, narrow + std::strlen(narrow)), installation.wide());

    // Longer than the name the environment keeps: of 200 characters the first 127 remain.
    const std::u16string long_name(200, u'n');
    VXLX_environment named(installation.module, u"Other.ini", long_name.c_str());
    EXPECT_EQ(named.settings_path(), installation.wide("Other.ini"));
    EXPECT_EQ(named.log_path(), installation.wide() + u"\\" + long_name.substr(0, 127));
}

TEST(Environment, TraceOnlyWhenTheSettingsSwitchItOn) {
    {
        // The section is there but the Trace key is not, so it is the missing key that keeps
        // tracing off. The log must not even be created.
        EnvironmentInstallation installation("[Debug]\r\nLevel=1\r\n");
        VXLX_environment environment(installation.module, nullptr, nullptr);
        environment.trace(0, "line %d\n", 1);
        environment.trace_w(0, u"wide %s\n", u"text");
        EXPECT_FALSE(std::filesystem::exists(installation.path("VxHost.LOG")));
    }
    EnvironmentInstallation installation("[Debug]\r\nTrace=1\r\n");
    VXLX_environment environment(installation.module, nullptr, nullptr);
    // %S takes text of the other width: wide text in the narrow call, narrow text in the wide one.
    environment.trace(7, "narrow %d %S|", 5, u"w\u00e9");
    environment.trace_w(7, u"wide %s %S\n", u"t\u00e9xt", "n");
    static_cast<VXRDR_host&>(environment).trace(0, "%s", "via reader host;");
    static_cast<VXLX_host&>(environment).trace_w(0, u"%s", u"via library host");
    // The log holds one byte per character, so U+00E9 is the single byte E9. Calls append in order
    // and add no line break, which is why the last two texts share a line.
    EXPECT_EQ(installation.read("VxHost.LOG"),
              "narrow 5 w\xe9|wide t\xe9xt n\nvia reader host;via library host");
}

TEST(Environment, LongTraceIsCutToItsBuffer) {
    EnvironmentInstallation installation("[Debug]\r\nTrace=1\r\n");
    VXLX_environment environment(installation.module, nullptr, nullptr);
    const std::string long_text(3000, 'x');
    environment.trace(0, "%s", long_text.c_str());
    // 1023 characters and a terminator make 1024. The rest is dropped, not written in a second
    // piece.
    EXPECT_EQ(installation.read("VxHost.LOG"), std::string(1023, 'x'));
}

TEST(Environment, SettingsReadAndWriteTheSettingsFile) {
    EnvironmentInstallation installation("[Algorithm]\r\nDefault.ID=12\r\n");
    VXLX_environment environment(installation.module, nullptr, nullptr);
    VXLX_host& host = environment;
    WCHAR value[16] = {};
    // The result counts the characters copied without the terminator: 2 for "12".
    EXPECT_EQ(host.get_setting_string(u"Algorithm", u"Default.ID", u"unknown", value, 16), 2u);
    EXPECT_EQ(std::u16string(value), u"12");
    // The default is cut like a stored value: a size of 4 leaves room for "unk" and the
    // terminator, and the result is 3.
    EXPECT_EQ(host.get_setting_string(u"Algorithm", u"Missing", u"unknown", value, 4), 3u);
    EXPECT_EQ(std::u16string(value), u"unk");

    host.write_setting_int(u"Disk", u"Count", -42);
    host.write_setting_string(u"Disk", u"Name", u"first");
    EXPECT_EQ(host.get_setting_int(u"Disk", u"Count", 0), -42);
    EXPECT_EQ(environment.get_setting_int(u"Disk", u"Absent", 9), 9);
    // Reads the file itself, since reading back through the host would not show that the value got
    // there.
    EXPECT_NE(installation.read("VxHost.INI").find("Name=first"), std::string::npos);
}

TEST(Environment, MissingSettingsFileGivesDefaults) {
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    // The marker shows that the default is really written to the buffer when there is no file.
    WCHAR value[8] = {u'x'};
    environment.get_setting_string(u"Debug", u"Trace", u"d", value, 8);
    EXPECT_EQ(std::u16string(value), u"d");
    EXPECT_EQ(environment.get_setting_int(u"Debug", u"Trace", 3), 3);
}

TEST(Environment, ConversionsCutToFitAndTerminate) {
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    struct NarrowCase {
        DWORD size;
        const char* expected;
    };
    // U+0141 has no single-byte form here and becomes '?'. A size of 3 holds two characters and
    // the terminator, a size of 1 the terminator alone.
    for (const NarrowCase& c : {NarrowCase{16, "caf\xe9?"}, NarrowCase{3, "ca"}, NarrowCase{1, ""}}) {
        char out[16];
        // Filled without a zero, so a missing terminator would show up in the comparison.
        std::memset(out, '#', sizeof out);
        environment.to_narrow(u"caf\u00e9\u0141", out, c.size);
        EXPECT_STREQ(out, c.expected) << "size " << c.size;
    }
    char untouched[2] = {'#', '#'};
    // A size of 0 leaves no room even for the terminator, so nothing may be written.
    environment.to_narrow(u"abc", untouched, 0);
    EXPECT_EQ(untouched[0], '#');

    struct WideCase {
        DWORD bytes;
        std::u16string expected;
    };
    // The size is in bytes, not characters: 5 bytes hold two whole units, one for "c" and one for
    // the terminator.
    for (const WideCase& c : {WideCase{32, u"caf\u00e9"}, WideCase{5, u"c"}, WideCase{2, u""}}) {
        WCHAR out[16];
        std::fill(std::begin(out), std::end(out), u'#');
        environment.to_wide("caf\xe9", out, c.bytes);
        EXPECT_EQ(std::u16string(out), c.expected) << "bytes " << c.bytes;
    }
    // Neither size holds one whole unit, so the marker must survive.
    for (DWORD bytes : {0u, 1u}) {
        WCHAR out[2] = {u'#', u'#'};
        environment.to_wide("abc", out, bytes);
        EXPECT_EQ(out[0], u'#') << "bytes " << bytes;
    }

    // Passwords go through both: no heap copy of them may be left behind.
    if (allocation_counter_available()) {
        // At 41 characters it is too long for the space inside a string object, so a copy in a
        // std::string would have to take a heap block and be counted.
        const char password[] = "a long narrow password of many characters";
        WCHAR wide[64] = {};
        char narrow[64] = {};
        allocations = 0;
        counting_allocations = true;
        environment.to_wide(password, wide, sizeof wide);
        environment.to_narrow(wide, narrow, sizeof narrow);
        // Disarmed before the checks, because the test macros may allocate memory of their own.
        counting_allocations = false;
        EXPECT_EQ(allocations.load(), 0);
        EXPECT_STREQ(narrow, password);
        counting_allocations = true;
        const std::u16string copy(wide);  // the counter does see a heap copy
        counting_allocations = false;
        EXPECT_GT(allocations.load(), 0);
    }

    // U+00FF is the last character that counts as narrow and U+0100 the first that does not; null
    // counts as narrow.
    EXPECT_TRUE(environment.is_narrow_text(u"caf\u00e9\u00ff"));
    EXPECT_FALSE(environment.is_narrow_text(u"\u0100"));
    EXPECT_TRUE(environment.is_narrow_text(nullptr));
}

TEST(Environment, FoldAndCrcAreTheSharedUtilities) {
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    WORD cells[3] = {}, expected_cells[3] = {};
    environment.fold_text(u"abcdefg", cells, 3);
    // The expected cells come from the shared function itself, so the test checks that the
    // environment passes the text on, not what the fold yields.
    fold_into(u"abcdefg", expected_cells, 3);
    EXPECT_EQ(0, std::memcmp(cells, expected_cells, sizeof cells));
    BYTE bytes[2] = {}, expected_bytes[2] = {};
    static_cast<VXTOK_host&>(environment).fold_text_a("xyz", bytes, 2);
    fold_into_a("xyz", expected_bytes, 2);
    EXPECT_EQ(0, std::memcmp(bytes, expected_bytes, sizeof bytes));
    EXPECT_EQ(static_cast<VXLX_host&>(environment).crc_text(u"abc"), crc32_text(u"abc"));
}

// Every prompt cancels without touching its buffers; the other user
// interface slots answer at once.
TEST(Environment, HeadlessAnswers) {
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    VXTOK_host& host = environment;
    // The markers would show a prompt that cleared or filled a buffer before cancelling.
    WCHAR user[256] = u"keep", password[256] = u"keep";
    INT polled = 0;
    EXPECT_EQ(host.password_prompt(u"m", password, 0), VXLX_PROMPT_CANCEL);
    EXPECT_EQ(host.username_password_prompt(u"m", user, password, 1), VXLX_PROMPT_CANCEL);
    // Null buffers must be accepted as well, since a cancelled prompt has nothing to write.
    EXPECT_EQ(host.username_password_prompt(u"m", nullptr, nullptr, 0), VXLX_PROMPT_CANCEL);
    EXPECT_EQ(host.username_prompt(u"m", user, 0), VXLX_PROMPT_CANCEL);
    EXPECT_EQ(host.new_password_prompt(u"m", password, 0x20000), VXLX_PROMPT_CANCEL);
    EXPECT_EQ(host.token_insert_prompt(u"card", nullptr, 0, &polled), VXLX_PROMPT_CANCEL);
    EXPECT_EQ(std::u16string(user), u"keep");
    EXPECT_EQ(std::u16string(password), u"keep");
    EXPECT_EQ(host.wait_for_logon_timeout(5), 1);
    EXPECT_EQ(host.display_message_ex(1, 0), 0);
    host.display_password_expiry_warning(3);
    host.display_error(0xE0010001);
    host.report_error(0xE0010001, "ignored", 5);
    host.report_event(1, 2);
    EXPECT_EQ(host.get_flags(), 1u);

    // Filled with x, so the empty string checked next can only come from the call.
    WCHAR text[8] = u"xxxxxxx";
    host.get_token_text(0x01008004, text);
    EXPECT_EQ(text[0], u'\0');
    std::fill(std::begin(text), std::end(text), u'x');
    host.get_saved_text(text, 8);
    EXPECT_EQ(text[0], u'\0');
    // There is no reader to hand out, and releasing the null that came back must do no harm.
    EXPECT_EQ(host.get_reader(1, 0), nullptr);
    host.release_reader(nullptr);
}

// Calls through the second and third interface reach the same object.
TEST(Environment, ThreeInterfacesAreOneObject) {
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    VXLX_host& library = environment;
    VXRDR_host& reader = environment;
    // The cast moves the pointer to the VXTOK_host part of the object, and the library interface
    // has to return that same address.
    EXPECT_EQ(library.get_token_host(), static_cast<VXTOK_host*>(&environment));
    // The two bases lie at different addresses within the object, so a pointer to one cannot
    // simply be reinterpreted as the other.
    EXPECT_NE(static_cast<void*>(&library), static_cast<void*>(library.get_token_host()));
    WCHAR dir[VXLX_PATH_CHARS] = {};
    reader.get_module_dir(dir);
    EXPECT_EQ(std::u16string(dir), installation.wide());
    EXPECT_EQ(reader.get_flags(), 1u);
    EXPECT_EQ(library.get_flags(), 1u);
}

// Subclasses fill the saved text and the user-event hook.
TEST(Environment, SubclassHooks) {
    struct Host : VXLX_environment {
        using VXLX_environment::VXLX_environment;
        // Keeps the last call's arguments, so the tests below see what report_event passes on.
        void report_user_event(DWORD code, DWORD user, DWORD kind, DWORD data) override {
            seen = {code, user, kind, data};
        }
        // Six units are the five letters of "saved" and the terminator.
        void fill(const char16_t* text) { std::char_traits<WCHAR>::copy(saved_text, text, 6); }
        std::array<DWORD, 4> seen{};
    };
    EnvironmentInstallation installation;
    Host host(installation.module, nullptr, nullptr);
    static_cast<VXTOK_host&>(host).report_event(0x51, 9);
    // The hook gets the code first and the data last, with zeros for user and kind. Both
    // interfaces' report_event must end up here.
    EXPECT_EQ(host.seen, (std::array<DWORD, 4>{0x51, 0, 0, 9}));
    static_cast<VXLX_host&>(host).report_event(0x52, 3);
    EXPECT_EQ(host.seen, (std::array<DWORD, 4>{0x52, 0, 0, 3}));

    host.fill(u"saved");
    WCHAR text[4] = {};
    // Room for four units gives three characters and the terminator.
    host.get_saved_text(text, 4);
    EXPECT_EQ(std::u16string(text), u"sav");
}
