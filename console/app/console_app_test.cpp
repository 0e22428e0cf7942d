// The application object: its start (host, verification switch, manager,
// title), its end (manager, monitor thread, host), and the language folder
// and language file its resources come from.

#include "console_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client_host.h"
#include "console_strings.h"
#include "console_test_installation.h"
#include "mfc/module_state.h"
#include "vxlx/host.h"

namespace {

using namespace console_test;
namespace fs = std::filesystem;

// Runs TestApp, the application over a fake client manager, from InitInstance to ExitInstance and
// checks what exists in between and what is gone afterwards. The language tests put their files
// below Languages before the start, because InitInstance picks the folder and loads the file.
// String 3124 then tells which resources are current: the German text of the planted file or the
// plug-in's own English one. Threads are counted as the entries of /proc/self/task.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

DWORD verification(CVxLxKrdClientHost& host) {
    // 0xFFFF differs from the expected 1, so a control call that writes nothing fails the caller's
    // comparison.
    DWORD value = 0xFFFF, size = sizeof value;
    host.control(VXLX_CONTROL_GET_VERIFICATION, nullptr, 0, &value, &size);
    return value;
}

// The user's interface language for a scope.
class ScopedLang {
public:
    explicit ScopedLang(const char* lang) {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv("LANG")) previous_ = old;
        ::setenv("LANG", lang, 1);
    }
    ~ScopedLang() {
        // previous_ is empty when LANG was not set, and unsetenv brings that state back instead of
        // leaving an empty LANG.
        if (previous_.empty()) ::unsetenv("LANG");
        else ::setenv("LANG", previous_.c_str(), 1);
    }

private:
    std::string previous_;
};

class ConsoleAppTest : public ::testing::Test {
protected:
    ConsoleInstallation installation_;
};

TEST_F(ConsoleAppTest, StartMakesTheHostWithVerificationOnAndBindsTheManagerToIt) {
    TestApp app(installation_.module);
    EXPECT_EQ(app.client_host(), nullptr);
    ASSERT_TRUE(app.InitInstance());
    CVxLxKrdClientHost* host = app.client_host();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(VXLX_console_app(), &app);
    EXPECT_EQ(VXLX_console_host(), host);
    EXPECT_EQ(verification(*host), 1u);
    EXPECT_EQ(app.managers_made, 1);
    // The host object is both interfaces, and each cast gives the address of that base, which need
    // not equal host itself.
    EXPECT_EQ(app.bound_host, static_cast<VXLX_host*>(host));
    EXPECT_EQ(app.bound_reader_host, static_cast<VXRDR_host*>(host));
    EXPECT_EQ(app.client_manager(), app.fake);
    EXPECT_EQ(std::u16string(app.m_pszAppName), u"Drive Encryption for LX Guardwell");
    EXPECT_EQ(app.languages_root(), installation_.wide("Languages"));
    // The start line went to the host's log.
    EXPECT_NE(installation_.log().find("+ CVxLxKrdApp::InitInstance"), std::string::npos);

    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_EQ(app.client_host(), nullptr);
    EXPECT_EQ(app.client_manager(), nullptr);
    EXPECT_EQ(VXLX_console_host(), nullptr);
}

TEST_F(ConsoleAppTest, EndJoinsAStartedMonitorsThread) {
    TestApp app(installation_.module);
    ASSERT_TRUE(app.InitInstance());
    // Counted after InitInstance, so that a thread the start itself makes is not taken for the
    // monitor's.
    const std::size_t before = thread_count();
    app.crypt_status_monitor().start();
    EXPECT_EQ(thread_count(), before + 1);
    app.ExitInstance();
    EXPECT_EQ(thread_count(), before);
}

TEST_F(ConsoleAppTest, LanguageFolderByExactIdLowBitsOrTheRoot) {
    // British English is language id 0x0809; its low eight bits are 0x09, hence the folders 0809
    // and 0009 below.
    ScopedLang lang("en_GB.UTF-8");
    struct Case {
        const char* name;
        std::vector<const char*> folders;  // below Languages; the file goes in the first
        const char* chosen;
    };
    const Case cases[] = {
        {"exact id", {"Languages/0809", "Languages/0009"}, "Languages/0809"},
        {"low eight bits", {"Languages/0009"}, "Languages/0009"},
        {"neither", {"Languages"}, "Languages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* folder : c.folders) fs::create_directories(installation_.path(folder));
        // Only the expected folder gets the file, so choosing another one fails the text check as
        // well as the path check.
        fs::copy_file(VX_CONSOLE_MARKER_LANGUAGE, installation_.path(c.chosen) / "VxLxKrd.lng");
        {
            TestApp app(installation_.module);
            ASSERT_TRUE(app.InitInstance());
            EXPECT_EQ(app.language_folder(), installation_.wide(c.chosen));
            EXPECT_EQ(VXLX_console_string(3124), u"Verschlüsseln");
            app.ExitInstance();
        }
        // ExitInstance has dropped the language file, so the lookup is back at the plug-in's own
        // text.
        EXPECT_EQ(VXLX_console_string(3124), u"Encrypting");
        // Without this the 0809 folder of the first case would still win in the second.
        fs::remove_all(installation_.path("Languages"));
    }
}

TEST_F(ConsoleAppTest, LanguageFilesAreDataNeverCode) {
    // A file at this path after the run would show that code in the language module was executed.
    const fs::path marker = installation_.path("ran");
    ::setenv("VXUI_MARKER", marker.c_str(), 1);
    fs::create_directories(installation_.path("Languages"));
    // Not a resource file: the module's own file name is tried next.
    std::ofstream(installation_.path("Languages/VxLxKrd.lng")) << "not resources";
    fs::copy_file(VX_CONSOLE_MARKER_LANGUAGE, installation_.path("Languages/VxLxKrd.dll"));
    {
        // The inner scope ends this application before its language file is removed and a second
        // application is made.
        TestApp app(installation_.module);
        ASSERT_TRUE(app.InitInstance());
        EXPECT_EQ(VXLX_console_string(3124), u"Verschlüsseln");
        app.ExitInstance();
    }
    EXPECT_FALSE(fs::exists(marker));

    // Neither loads: the plug-in's own texts.
    fs::remove(installation_.path("Languages/VxLxKrd.dll"));
    TestApp app(installation_.module);
    ASSERT_TRUE(app.InitInstance());
    EXPECT_EQ(VXLX_console_string(3124), u"Encrypting");
    EXPECT_EQ(AfxGetResourceHandle(), AfxGetInstanceHandle());
    app.ExitInstance();
    ::unsetenv("VXUI_MARKER");
}

}  // namespace
