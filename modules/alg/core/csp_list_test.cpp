// The provider list and the order in which providers are tried.

#include "core/csp_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/alg_test_hooks.h"
#include "core/temp_folder.h"

namespace vxalg {
namespace {

// The parser is checked on plain strings, and the drawing of random bytes on a list file in a
// temporary folder with a fake provider table. Scope objects point the module at that folder and
// table for the length of one test. The fake logs its calls in static vectors, so a test resets
// them first, then names the providers that should fail, and finally compares the log or the
// buffer.
TEST(CspList, ParsesTypedLinesAndSkipsTheRest) {
    // Two characters of prefix and 512 of name make 514, over the limit of 512. Its type and comma
    // are valid, so length alone can rule it out.
    const std::string overlong = "1," + std::string(CSP_LIST_MAX_LINE, 'x');
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<DWORD, std::string>> entries;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"two lines", "1,Base\n24,Enhanced RSA and AES\n", {{1, "Base"}, {24, "Enhanced RSA and AES"}}},
        {"CRLF and no final newline", "1,Base\r\n13,DSS\r\n7,Last", {{1, "Base"}, {13, "DSS"}, {7, "Last"}}},
        {"no comma, no number, negative, too big",
         "Base\n,Name\nx,Name\n-1,Name\n4294967296,Name\n5,Kept\n", {{5, "Kept"}}},
        {"name keeps further commas and blanks", "3, A, B \n", {{3, " A, B "}}},
        {"overlong line skipped whole", overlong + "\n2,After\n", {{2, "After"}}},
        {"blank lines", "\n\r\n2,X\n\n", {{2, "X"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CspEntry> got = parse_csp_list(c.text);
        // Stops the test on a count mismatch, since the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(got.size(), c.entries.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, c.entries[i].first);
            EXPECT_EQ(got[i].name, c.entries[i].second);
        }
    }
}

TEST(CspList, MissingOrFolderListGivesNoEntries) {
    test::TempFolder folder;
    test::ScopedExecutableFolder beside(folder.windows());
    EXPECT_TRUE(load_csp_list().empty());
    // A folder of the same name exists but can't be read as a file, and must give the same empty
    // result as a missing list.
    std::filesystem::create_directory(folder.path() / "TPMCSPS.LST");
    EXPECT_TRUE(load_csp_list().empty());
}

// A provider table that records its calls; names listed in `refuse_open`
// or `refuse_generate` fail at that step.
struct RecordingProviders {
    // Static because the provider table holds plain function pointers, which carry no object. The
    // contents therefore outlast a test.
    static inline std::vector<std::string> calls;
    static inline std::vector<std::string> refuse_open, refuse_generate;
    static inline std::vector<std::string> open_names;  // index = context - 1

    static void reset() {
        calls.clear();
        refuse_open.clear();
        refuse_generate.clear();
        open_names.clear();
    }
    // Contexts count from 1. A context of 0 wraps to a huge index and at() throws, so use of one
    // that was not opened shows up as a test failure.
    static const std::string& name_of(HCRYPTPROV context) { return open_names.at(context - 1); }
    static bool listed(const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    }
    static BOOL acquire(HCRYPTPROV* context, LPCSTR, LPCSTR name, DWORD type, DWORD) {
        calls.push_back("open " + std::string(name) + " " + std::to_string(type));
        // Refusal comes after logging, so a failed open is still in the log, but it takes no
        // context number.
        if (listed(refuse_open, name)) return FALSE;
        open_names.push_back(name);
        *context = open_names.size();
        return TRUE;
    }
    static BOOL generate(HCRYPTPROV context, DWORD length, BYTE* buffer) {
        calls.push_back("generate " + name_of(context));
        if (listed(refuse_generate, name_of(context))) return FALSE;
        // The fill byte tells which context wrote it: context 2 gives 0xC0 + 2 = 0xC2.
        for (DWORD i = 0; i < length; ++i) buffer[i] = BYTE(0xC0 + context);
        return TRUE;
    }
    // The name stays in open_names, so the numbers of later contexts don't shift.
    static BOOL release(HCRYPTPROV context, DWORD) {
        calls.push_back("release " + name_of(context));
        return TRUE;
    }
    static constexpr CryptProviderTable table = {acquire, generate, release};
};

TEST(CspList, ProvidersAreTriedInOrderUntilOneFillsTheBuffer) {
    test::TempFolder folder;
    folder.write("TPMCSPS.LST", "1,Gone\r\n2,Broken\r\n3,Good\r\n4,Unused\r\n");
    test::ScopedExecutableFolder beside(folder.windows());
    test::ScopedCryptProviders providers(RecordingProviders::table);
    // Must come before the two refusal lists are set, because it clears them as well.
    RecordingProviders::reset();
    RecordingProviders::refuse_open = {"Gone"};
    RecordingProviders::refuse_generate = {"Broken"};

    BYTE buffer[8] = {};
    ASSERT_TRUE(gather_csp_random(buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], 0xC2);  // the second context opened: Good
    // Gone has no release, as it was not opened; Broken is released although it failed to
    // generate; Unused is absent because the search ended at Good.
    const std::vector<std::string> expected = {"open Gone 1",      "open Broken 2",
                                               "generate Broken",  "release Broken",
                                               "open Good 3",      "generate Good",
                                               "release Good"};
    EXPECT_EQ(RecordingProviders::calls, expected);
}

TEST(CspList, NoWorkingProviderOrNoListGivesNothing) {
    test::TempFolder folder;
    test::ScopedExecutableFolder beside(folder.windows());
    test::ScopedCryptProviders providers(RecordingProviders::table);
    RecordingProviders::reset();
    BYTE buffer[4] = {1, 2, 3, 4};
    EXPECT_FALSE(gather_csp_random(buffer, sizeof buffer));
    // Written while the same scopes are active: the second call reads the folder afresh, so it now
    // fails at the refused open instead of at the missing list.
    folder.write("TPMCSPS.LST", "1,Gone\n");
    RecordingProviders::refuse_open = {"Gone"};
    EXPECT_FALSE(gather_csp_random(buffer, sizeof buffer));
    // No provider got as far as generating, so the buffer keeps its first value.
    EXPECT_EQ(buffer[0], 1);
}

}  // namespace
}  // namespace vxalg
