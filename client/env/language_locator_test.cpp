// The token language folder: the user's interface language, then its
// primary language, then the Languages folder itself.

#include "vxlx/language_locator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "env/environment_test_installation.h"
#include "support/scoped_language.h"

// Checks which folder the locator settles on for a given interface language and set of folders.
// The first test starts from a module, the second hands over a languages folder directly. In both,
// the language and the folders must be in place before the locator is made, because its
// constructor does the whole search.
TEST(LanguageLocator, PicksTheMostSpecificFolderThatExists) {
    struct Case {
        const char* name;
        std::vector<const char*> folders;
        const char* expected;  // below VxTokens/Languages
    };
    const Case cases[] = {
        {"full id", {"0407", "0007"}, "/0407"},
        {"primary language", {"0007"}, "/0007"},
        {"neither", {"0409"}, ""},
    };
    ScopedLanguage german("de_DE.UTF-8");  // 0x0407
    for (const Case& c : cases) {
        // A new installation for each case; otherwise the 0407 folder of the first case would
        // still be found in the next two.
        EnvironmentInstallation installation;
        for (const char* folder : c.folders)
            std::filesystem::create_directories(
                installation.path(std::string("VxTokens/Languages/") + folder));
        const VXLX_language_locator locator(installation.module);
        EXPECT_EQ(locator.folder(),
                  installation.wide(std::string("VxTokens/Languages") + c.expected))
            << c.name;
    }
}

TEST(LanguageLocator, AnyLanguagesFolderTakesTheSameSteps) {
    ScopedLanguage british("en_GB.UTF-8");  // 0x0809
    EnvironmentInstallation installation;
    // 0x0809 & 0xFF is 0x09, so the second candidate is the one that matches.
    std::filesystem::create_directories(installation.path("Languages/0009"));
    EXPECT_EQ(VXLX_language_locator::in_languages_folder(installation.wide("Languages")).folder(),
              installation.wide("Languages/0009"));
    EXPECT_EQ(VXLX_language_locator::in_languages_folder(installation.wide("Other")).folder(),
              installation.wide("Other"));
}
