// The host error mapping: the code table, the host codes and texts, the
// quiet codes, and the error events with their source's registry entries.

#include "ob_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "context_test_fixture.h"
#include "support/recording_sink.h"
#include "win32/identity.h"
#include "win32/identity_test_hooks.h"
#include "win32/registry.h"

namespace {

using namespace domain_test;

// ---- host error mapping

TEST(HostCodeTable, RowsOfEachFamilyAndTheCodesAround) {
    // The host codes run on from one family to the next without a gap: each first_host is the
    // previous last_host plus one, from 0x86510001 up to 0x8651019B. A row added in the middle
    // therefore moves the host code of every row after it.
    struct Family {
        std::uint32_t first, first_host, last, last_host;
    };
    // A family's codes may have holes although its host codes have none. 0x00000009 to 0x0000001A
    // spans 18 codes but holds three rows, so 0x1A maps to 0x86510003.
    const Family families[] = {
        {0x00000009, 0x86510001, 0x0000001A, 0x86510003},
        {0x1C000001, 0x86510004, 0x1C000008, 0x8651000B},
        {0x55010000, 0x8651000C, 0x5501000A, 0x86510016},
        {0x55020000, 0x86510017, 0x55020000, 0x86510017},
        {0x5C000000, 0x86510018, 0x5C00001D, 0x8651002E},
        {0x5C020000, 0x8651002F, 0x5C020009, 0x86510038},
        {0xA1000000, 0x86510039, 0xA1000007, 0x86510040},
        {0xC4000000, 0x86510041, 0xC4000002, 0x86510043},
        {0xC4010000, 0x86510044, 0xC4010000, 0x86510044},
        {0xDB000000, 0x86510045, 0xDB000022, 0x86510067},
        {0xDB010000, 0x86510068, 0xDB010017, 0x86510078},
        {0xDB020000, 0x86510079, 0xDB020006, 0x8651007F},
        {0xE0000000, 0x86510080, 0xE0000002, 0x86510082},
        {0xE0010000, 0x86510083, 0xE0018002, 0x865100A6},
        {0xE0020000, 0x865100A7, 0xE0020021, 0x865100C8},
        {0xE0030001, 0x865100C9, 0xE003000E, 0x865100D6},
        {0xE0040001, 0x865100D7, 0xE004000C, 0x865100E2},
        {0xE0050001, 0x865100E3, 0xE005006A, 0x86510126},
        {0xE0060001, 0x86510127, 0xE0060005, 0x8651012B},
        {0xE0070001, 0x8651012C, 0xE0070010, 0x8651013B},
        {0xE0080001, 0x8651013C, 0xE0080003, 0x8651013E},
        {0xE0100001, 0x8651013F, 0xE0100002, 0x86510140},
        {0xE0110001, 0x86510141, 0xE0110006, 0x86510146},
        {0xE0120001, 0x86510147, 0xE0120004, 0x8651014A},
        {0xE0130002, 0x8651014B, 0xE0130010, 0x86510159},
        {0xE0140001, 0x8651015A, 0xE014000A, 0x86510163},
        {0xE0150001, 0x86510164, 0xE0150006, 0x86510169},
        {0xE0160001, 0x8651016A, 0xE0160001, 0x8651016A},
        {0xE0800001, 0x8651016B, 0xE0800030, 0x86510191},
        {0xE0810001, 0x86510192, 0xE081000A, 0x8651019B},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(testing::Message() << std::hex << f.first);
        EXPECT_EQ(VXLX_ob_error::map_code(f.first), f.first_host);
        EXPECT_EQ(VXLX_ob_error::map_code(f.last), f.last_host);
        // The codes next to a family must have no row, so a family extended at either end fails
        // here until its bounds are changed as well.
        EXPECT_EQ(VXLX_ob_error::map_code(f.first - 1), 0u);
        EXPECT_EQ(VXLX_ob_error::map_code(f.last + 1), 0u);
    }
    struct Row {
        std::uint32_t code, host;
    };
    // Codes inside the families, picked around their holes. 0xE0800027 and 0xE0800029 have
    // adjacent host codes, 0x8651018D and 0x8651018E, so 0xE0800028 can have no row. For a hole
    // map_code gives a plain 0; the unknown host code appears only in a constructed error.
    const Row rows[] = {
        {25, 0x86510002},         {0xE0800003, 0x8651016D}, {0xE0800027, 0x8651018D},
        {0xE0800029, 0x8651018E}, {0x5C000001, 0},          {0xDB010009, 0},
        {0xE0010008, 0},          {0xE0050009, 0},          {0xE0800026, 0},
        {0x80070057, 0},          {5, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(VXLX_ob_error::map_code(r.code), r.host) << std::hex << r.code;
}

class ObErrorTest : public ContextTest {
protected:
    // The context is created before the double is reset, so that nothing its creation does to the
    // double reaches the test.
    ObErrorTest() {
        VXLX_application_context::instance();
        ui_double::reset();
    }
    // Sets the description that the next error will find. The tests call it before every error
    // with a nonzero code, even when the text stays empty.
    void describe_as(std::u16string text) {
        ui_double::script("VXUI_get_error_description", {0, std::move(text), {}});
    }
};

TEST_F(ObErrorTest, CodesBecomeHostCodesAndTextsAndAreLogged) {
    struct Case {
        const char* name;
        std::uint32_t code;
        std::u16string description;
        std::uint32_t host_code;
        std::u16string text;
    };
    // The prefix takes 28 characters: 16 for "KRD error code: ", 8 for the code and 4 for " :: ".
    // Of the 2000 characters given, 995 fit before the text reaches 1023.
    const std::u16string long_description(2000, u'd');
    const std::u16string long_text = u"KRD error code: e0800029 :: " + long_description;
    // A code without a row loses its identity in the host code, but the text still carries it. The
    // code is printed in hex without padding, so 5 stays "5".
    const Case cases[] = {
        {"no description", 0xE0800029, u"", 0x8651018E, u"KRD error code: e0800029"},
        {"described", 0xE0800029, u"Bad state", 0x8651018E,
         u"KRD error code: e0800029 :: Bad state"},
        {"a description is no format", 0xE0800029, u"100% %s%n", 0x8651018E,
         u"KRD error code: e0800029 :: 100% %s%n"},
        {"a long description is cut", 0xE0800029, long_description, 0x8651018E,
         long_text.substr(0, 1023)},
        {"no row", 0xE0800026, u"", VXLX_HOST_CODE_UNKNOWN, u"KRD error code: e0800026"},
        {"no row, Win32 code", 0x80070057, u"", VXLX_HOST_CODE_UNKNOWN, u"KRD error code: 80070057"},
        {"no row, small code", 5, u"", VXLX_HOST_CODE_UNKNOWN, u"KRD error code: 5"},
    };
    // The event log is not cleared between the cases, so the expected number of records grows by
    // one with each of them.
    std::size_t logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        describe_as(c.description);
        const VXLX_ob_error error(c.code);
        EXPECT_EQ(error.host_code(), c.host_code);
        EXPECT_EQ(error.text(), c.text);
        const auto records = events();
        // This has to be an ASSERT: with no record at all, back() on the next line would be
        // undefined.
        ASSERT_EQ(records.size(), ++logged);
        EXPECT_EQ(records.back().strings, std::vector<std::u16string>{c.text});
    }
    // Code 0 means no error, so the number of records must stay where the loop left it.
    const VXLX_ob_error none(0);
    EXPECT_EQ(none.host_code(), 0u);
    EXPECT_EQ(none.text(), u"");
    EXPECT_EQ(events().size(), logged);
}

TEST_F(ObErrorTest, NotActivatedIsOneAndOnlyTraced) {
    describe_as(u"");
    // The sink starts just before the error is built, and the constructor's trace scope has closed
    // by the time the lines are read. The four lines are therefore the constructor's own.
    RecordingSink sink;
    const VXLX_ob_error error(VXLX_ERROR_NOT_ACTIVATED);
    EXPECT_EQ(error.host_code(), 1u);
    EXPECT_TRUE(events().empty());
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 4u);
    // The number in the scope's name is taken from the entry line instead of being written into
    // the test, since it need not be the same in every run. The first two characters are the entry
    // line's marker and are dropped.
    const std::string scope = lines[0].substr(2);  // "VXLX_ob_error::VXLX_ob_error (n)"
    EXPECT_EQ(lines[1],
              scope + ": KRD is not activated :::: Ignoring command received from OBHost");
    EXPECT_EQ(lines[2], scope + ": OBERRORSTRING: KRD error code: e0800007, e0800007");
}

TEST_F(ObErrorTest, QuietCodesOfTheCallingObjectAreNotLogged) {
    describe_as(u"");
    // The same code is converted with and without the list. The host code is 0x86510003 both
    // times; only the event differs, which shows that the silence comes from the caller's list and
    // not from the code.
    const std::uint32_t quiet[] = {0x1A};
    EXPECT_EQ(VXLX_ob_error(0x1A, quiet).host_code(), 0x86510003u);
    EXPECT_TRUE(events().empty());
    describe_as(u"");
    EXPECT_EQ(VXLX_ob_error(0x1A).host_code(), 0x86510003u);
    EXPECT_EQ(events().size(), 1u);
}

// ---- error events

std::optional<std::u16string> registry_text(const std::u16string& key, const WCHAR* name,
                                            DWORD expected_type) {
    // Gives no value when the key or the value is missing or has another type, so a comparison
    // with the expected text fails in each of these cases.
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != 0)
        return std::nullopt;
    // The registry does not promise a terminator on stored text. The buffer is zeroed and the size
    // passed is 1022 of its 1024 bytes, so the last character stays zero and the text always ends.
    WCHAR text[512] = {};
    DWORD type = 0, size = sizeof text - sizeof(WCHAR);
    const LONG result =
        RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    // Closed before the result is looked at, so that the early return below does not leak the
    // handle.
    RegCloseKey(handle);
    if (result != 0 || type != expected_type) return std::nullopt;
    // A number is returned as decimal text, so that both kinds of value can be compared in the
    // same way.
    if (type == REG_DWORD) {
        const std::string number = std::to_string(*reinterpret_cast<DWORD*>(text));
        return std::u16string(number.begin(), number.end());
    }
    return std::u16string(text);
}

TEST_F(ObErrorTest, TheFirstErrorInstallsTheSourceAndEveryErrorIsOneRecord) {
    describe_as(u"Bad state");
    // The temporary is enough: installing the source and writing the event both happen in the
    // constructor.
    VXLX_ob_error(0xE0800029);
    describe_as(u"");
    VXLX_ob_error(0xE0800011);

    const std::u16string key =
        u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Drive Encryption for LX "
        u"Guardwell";
    // The source's message files must name the running program, which in this test is the test
    // program itself.
    WCHAR program[VXLX_PATH_CHARS] = {};
    GetModuleFileNameW(nullptr, program, VXLX_PATH_CHARS);
    EXPECT_EQ(registry_text(key, u"EventMessageFile", REG_EXPAND_SZ), std::u16string(program));
    EXPECT_EQ(registry_text(key, u"CategoryMessageFile", REG_EXPAND_SZ), std::u16string(program));
    // 7 is the sum of the error (1), warning (2) and information (4) event types.
    EXPECT_EQ(registry_text(key, u"TypesSupported", REG_DWORD), u"7");
    EXPECT_EQ(registry_text(key, u"CategoryCount", REG_DWORD), u"3");

    const auto records = events();
    ASSERT_EQ(records.size(), 2u);
    const win32::EventRecord& first = records[0];
    EXPECT_EQ(first.source, u"Drive Encryption for LX Guardwell");
    EXPECT_EQ(first.type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(first.category, 1);
    EXPECT_EQ(first.event_id, 1000u);
    EXPECT_EQ(first.strings, std::vector<std::u16string>{u"KRD error code: e0800029 :: Bad state"});
    EXPECT_EQ(first.sid, win32::principal_of(win32::process_identity()).user.text());
    EXPECT_TRUE(first.data.empty());
    EXPECT_EQ(records[1].strings, std::vector<std::u16string>{u"KRD error code: e0800011"});
}

TEST_F(ObErrorTest, ASourceThatCouldNotBeInstalledIsNotTriedAgain) {
    {
        // A plain user may not write the source's registry key.
        win32::ScopedProcessIdentity plain({1000, 1000, {1000}, 0});
        // The conversion does not depend on the event log: the host code is still right when the
        // source cannot be installed.
        describe_as(u"");
        EXPECT_EQ(VXLX_ob_error(0xE0800029).host_code(), 0x8651018Eu);
    }
    EXPECT_TRUE(events().empty());
    // The process has its former identity back, under which the previous test could install the
    // source. That there is still no event shows that the failed attempt is remembered.
    describe_as(u"");
    VXLX_ob_error(0xE0800029);
    EXPECT_TRUE(events().empty());
}

}  // namespace
