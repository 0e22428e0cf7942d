// The console's help: which page of which map the topic opens, and the
// dialog base's Help and F1 reaching it.

#include "console_help.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "console_dialog.h"
#include "console_test_installation.h"
#include "ui/ui_test_hooks.h"
#include "ui/windows.h"

namespace {

using namespace console_test;
namespace fs = std::filesystem;

// The paths HtmlHelpW was asked to open, since the last clear.
std::vector<std::u16string> opened_pages() {
    std::vector<std::u16string> pages;
    for (const auto& call : ui::test::recorded_calls()) {
        if (call.function != "HtmlHelpW") continue;
        EXPECT_EQ(std::get<std::uint64_t>(call.arguments[0]),
                  reinterpret_cast<std::uintptr_t>(GetDesktopWindow()));
        pages.push_back(std::get<std::u16string>(call.arguments[1]));
    }
    return pages;
}

class ConsoleHelpTest : public ::testing::Test {
protected:
    ConsoleHelpTest() { ui::test::clear_records(); }

    void write(const std::string& relative, const std::string& text) {
        fs::create_directories(installation_.path(relative).parent_path());
        std::ofstream(installation_.path(relative)) << text;
    }

    ConsoleInstallation installation_;
};

TEST_F(ConsoleHelpTest, TheTopicsKeyThenTheModulesDefaultThenTheMapsDefault) {
    struct Case {
        const char* name;
        const char* map;  // VXLXHELP.INI in the module folder; null: none
        std::u16string page;
    };
    const Case cases[] = {
        {"the topic's key",
         "[Defaults]\nDefaultPage=Defaults.chm::/d.html\n[VxLxKrd.dll]\nDefaultPage=Mod.chm::/m.html\n"
         "IDD_ERROR=Topics.chm::/error.html\n",
         u"Topics.chm::/error.html"},
        {"the module's DefaultPage",
         "[Defaults]\nDefaultPage=Defaults.chm::/d.html\n[VxLxKrd.dll]\nDefaultPage=Mod.chm::/m.html\n",
         u"Mod.chm::/m.html"},
        {"the Defaults section", "[Defaults]\nDefaultPage=Defaults.chm::/d.html\n",
         u"Defaults.chm::/d.html"},
        {"no map", nullptr, u"DriveEncryption.chm::/index.html"},
        {"a value cut at 256 characters",
         "[VxLxKrd.dll]\nIDD_ERROR=", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::test::clear_records();
        fs::remove(installation_.path("VXLXHELP.INI"));
        std::u16string page = c.page;
        if (c.map) {
            std::string map = c.map;
            if (page.empty()) {
                map += std::string(300, 'p') + "\n";
                page = std::u16string(256, u'p');
            }
            write("VXLXHELP.INI", map);
        }
        vxlx_help(installation_.module, nullptr, u"IDD_ERROR");
        EXPECT_EQ(opened_pages(), std::vector<std::u16string>{installation_.wide("") + page});
    }
}

TEST_F(ConsoleHelpTest, TheLanguageFoldersMapAndPagesWinOverTheModuleFolders) {
    write("Languages/VxLxKrd.lng", "");  // the folder exists: the language folder is Languages
    write("VXLXHELP.INI", "[VxLxKrd.dll]\nIDD_ERROR=Module.chm::/e.html\n");
    TestApp app(installation_.module);
    ASSERT_TRUE(app.InitInstance());
    ASSERT_EQ(app.language_folder(), installation_.wide("Languages"));

    // Only the module folder has a map: its page, there, even with the
    // language folder's DriveEncryption.chm.
    write("Languages/DriveEncryption.chm", "");
    VXLX_open_help(nullptr, u"IDD_ERROR");
    // Both have one: the language folder's.
    write("Languages/VXLXHELP.INI", "[VxLxKrd.dll]\nIDD_ERROR=Sprache.chm::/e.html\n");
    VXLX_open_help(nullptr, u"IDD_ERROR");
    EXPECT_EQ(opened_pages(), (std::vector<std::u16string>{
                                  installation_.wide("") + u"Module.chm::/e.html",
                                  installation_.wide("Languages") + u"\\Sprache.chm::/e.html"}));
    app.ExitInstance();
}

TEST_F(ConsoleHelpTest, AModuleWithoutAFolderOpensNothing) {
    // The program itself answers with its full path; a null or unknown
    // handle gives no path at all.
    vxlx_help(reinterpret_cast<HINSTANCE>(0x1234), nullptr, u"IDD_ERROR");
    EXPECT_TRUE(opened_pages().empty());
}

}  // namespace
