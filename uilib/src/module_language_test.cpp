// A module's language folder, its language library and the help topic it
// opens, over a module loaded from a temporary installation folder.

#include "module_language.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_language.h"
#include "ui/resources.h"
#include "ui/shell.h"
#include "ui/ui_test_hooks.h"
#include "ui/windows.h"
#include "uilib_test_installation.h"

namespace {

// A module "VxHost.dll" loaded by path from a folder of its own.
class HostModule : public uilib_test::InstalledModule {
public:
    // Missing parent folders are made too, so "Languages/0809" needs no earlier call for
    // "Languages".
    void folder(std::string_view relative) const {
        std::filesystem::create_directories(install.root() / relative);
    }
};

// The buffer starts zeroed, so an id the module lacks gives an empty text that fails a comparison
// instead of leftover characters.
std::u16string string_of(HMODULE resources, UINT id) {
    WCHAR text[256] = {};
    LoadStringW(resources, id, text, 256);
    return text;
}

// Picks the HtmlHelpW calls out of the recorded ones and gives their pages in call order. The
// owner window and the command are checked here for each such call, so the tests compare pages
// alone. Clear the records before the call under test, or earlier pages are returned as well.
std::vector<std::u16string> help_opened() {
    std::vector<std::u16string> pages;
    for (const ui::test::RecordedCall& call : ui::test::recorded_calls()) {
        if (call.function != "HtmlHelpW") continue;
        EXPECT_EQ(std::get<std::uint64_t>(call.arguments[0]),
                  reinterpret_cast<std::uintptr_t>(GetDesktopWindow()));
        EXPECT_EQ(std::get<std::uint64_t>(call.arguments[2]), HH_DISPLAY_TOPIC);
        pages.push_back(std::get<std::u16string>(call.arguments[1]));
    }
    return pages;
}

class ModuleLanguage : public ::testing::Test {
protected:
    // The tests' folder names follow from this language: its id is 0x0809, and 0x0809 AND 0xFF is
    // 0x09, hence "0809" first and "0009" second.
    ScopedLanguage british_{"en_GB.UTF-8"};  // 0x0809
};

TEST_F(ModuleLanguage, TheLanguageFolderIsTheMostSpecificThatExists) {
    struct Case {
        const char* name;
        std::vector<const char*> folders;
        const char* expected;
    };
    // The third case holds a folder that exists but matches neither step: 0407 is not 0809, nor is
    // it 0009, so the search ends at the languages folder itself.
    const Case cases[] = {
        {"the language and its primary language", {"0809", "0009"}, "Languages/0809"},
        {"only the primary language", {"0009"}, "Languages/0009"},
        {"another language only", {"0407"}, "Languages"},
        {"none", {}, "Languages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A host for each case keeps the folders made for one case from satisfying the next.
        HostModule host;
        for (const char* folder : c.folders) host.folder(std::string("Languages/") + folder);
        const CVxModuleLanguage language(host.module);
        EXPECT_EQ(language.GetModuleFolder(), host.path());
        EXPECT_EQ(language.GetLanguagesFolder(), host.path("Languages"));
        EXPECT_EQ(language.GetLanguageFolder(), host.path(c.expected));
    }
}

TEST_F(ModuleLanguage, TheLanguageLibraryIsAResourceFileOfTheModulesName) {
    // This file's string 8150 is German although the tests run under a British language. The text
    // read back therefore shows which file was opened, and that the folder's name decides, not the
    // content.
    const std::string language = uilib_test::file_bytes(VXUI_TEST_LANGUAGE_FILE);
    const std::string other = "\xFF\xFE not resources";
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const std::string*>> files;
        bool loads;
    };
    // The two cases with both files tell order from fallback: the .LNG file wins when it is good,
    // and it still wins when it is damaged, so the load then fails although a usable file lies
    // beside it.
    const Case cases[] = {
        {"<base name>.LNG", {{"Languages/0809/VxHost.LNG", &language}}, true},
        {"<base name>.LNG before the file name",
         {{"Languages/0809/VxHost.LNG", &language}, {"Languages/0809/VxHost.dll", &other}}, true},
        {"the module's file name", {{"Languages/0809/VxHost.dll", &language}}, true},
        {"in the languages folder itself", {{"Languages/VxHost.LNG", &language}}, true},
        {"a damaged file", {{"Languages/0809/VxHost.LNG", &other}}, false},
        {"a damaged .LNG hides a good file of the module's name",
         {{"Languages/0809/VxHost.LNG", &other}, {"Languages/0809/VxHost.dll", &language}}, false},
        {"none", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostModule host;
        for (const auto& [path, bytes] : c.files) host.install.write_file(path, *bytes);
        // The temporary object is gone after this statement, but the handle stays valid because
        // the caller owns it; it is freed at the end of the loop.
        const HMODULE library = CVxModuleLanguage(host.module).LoadLanguageLibrary();
        EXPECT_EQ(library != nullptr, c.loads);
        // Nothing more can be asked of a null handle, and there is nothing to free.
        if (!library) continue;
        EXPECT_EQ(string_of(library, 8150), u"Unbekannter Fehler");
        // Data only: nothing of it runs or is exported.
        EXPECT_EQ(GetProcAddress(library, "VXALG_get_info"), nullptr);
        FreeLibrary(library);
    }
}

TEST_F(ModuleLanguage, HelpOpensThePageTheHelpMapNames) {
    // Longer than the 256 characters a value may have, so the cut shows in the page opened.
    const std::string long_page(300, 'p');
    struct Case {
        const char* name;
        const char* ini_at;  // null: no VXHELP.INI
        std::string ini;
        const WCHAR* key;
        const char* folder;  // where the page is opened
        std::u16string page;
    };
    // Three different pages, one for each level of the lookup, so the page opened tells which
    // level decided.
    const std::string full =
        "[Defaults]\nDefaultPage=default.chm::/start.html\n"
        "[VxHost.dll]\nDefaultPage=host.chm::/host.html\nIDD_MODULES=host.chm::/modules.html\n";
    const Case cases[] = {
        {"no help map: the built-in page in the module folder", nullptr, "", u"IDD_MODULES", "",
         u"vaultrix.chm::/index.html"},
        {"the language folder's map", "Languages/0809/VXHELP.INI", full, u"IDD_MODULES",
         "Languages/0809", u"host.chm::/modules.html"},
        {"the module folder's map", "VXHELP.INI", full, u"IDD_MODULES", "",
         u"host.chm::/modules.html"},
        {"the module's default page for a key it does not name", "VXHELP.INI", full, u"IDD_OTHER",
         "", u"host.chm::/host.html"},
        {"no key", "VXHELP.INI", full, nullptr, "", u"host.chm::/host.html"},
        {"only the defaults", "VXHELP.INI", "[Defaults]\nDefaultPage=default.chm::/start.html\n",
         u"IDD_MODULES", "", u"default.chm::/start.html"},
        {"a value of 300 characters is cut to 256", "VXHELP.INI",
         "[VxHost.dll]\nIDD_MODULES=" + long_page + "\n", u"IDD_MODULES", "",
         std::u16string(256, u'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostModule host;
        // The language folder exists in all the cases. Where the map lies in the module folder,
        // the test thus shows the fallback from one map to the other, not the absence of a
        // language folder.
        host.folder("Languages/0809");
        if (c.ini_at) host.install.write_file(c.ini_at, c.ini);
        // Records of the previous case would otherwise be counted; the comparison below expects
        // exactly one page.
        ui::test::clear_records();
        CVxModuleLanguage(host.module).ShowHelp(c.key);
        // An empty folder in the case stands for the module folder itself, which takes no relative
        // path.
        const std::u16string folder = *c.folder ? host.path(c.folder) : host.path();
        EXPECT_EQ(help_opened(), std::vector<std::u16string>{folder + u"\\" + c.page});
    }
}

TEST_F(ModuleLanguage, AModuleThatIsNotLoadedHasNoFiles) {
    HostModule host;
    // This file would be found if the folder were known, so the null result below comes from the
    // handle and not from a missing file.
    host.install.write_file("Languages/VxHost.LNG", uilib_test::file_bytes(VXUI_TEST_LANGUAGE_FILE));
    // The value is kept past FreeLibrary on purpose: it is now a handle that no loaded module has.
    const HMODULE unknown = host.module;
    FreeLibrary(host.module);
    // The module was freed just above, so the host must not go on holding its handle.
    host.module = nullptr;
    const CVxModuleLanguage language(unknown);
    EXPECT_EQ(language.GetModuleFolder(), u"");
    EXPECT_EQ(language.GetLanguageFolder(), u"");
    EXPECT_EQ(language.LoadLanguageLibrary(), nullptr);
    ui::test::clear_records();
    language.ShowHelp(u"IDD_MODULES");
    EXPECT_TRUE(help_opened().empty());
    // The program itself stands for a null handle.
    EXPECT_FALSE(CVxModuleLanguage(nullptr).GetModuleFolder().empty());
}

}  // namespace
