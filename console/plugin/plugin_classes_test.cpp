// The console and setup-wizard classes against the fake host framework:
// the pages they hand the host, their properties, status and ids, the
// rendering settings, the page windows' objects, and the plug-in loaded the
// host's way.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "console_test_installation.h"
#include "com/com_ptr.h"
#include "fake_obgw_host.h"
#include "ob_rendering.h"
#include "page_factory.h"
#include "plugin_classes.h"
#include "ui/gdi.h"
#include "ui/messages.h"
#include "ui/property_sheets.h"
#include "ui/resources.h"
#include "ui_driver.h"
#include "vxlx/error.h"
#include "win32/errors.h"

namespace {

using obgw_fake::PageSite;
using obgw_fake::Refusal;

// A failed creation is recorded but does not stop the test; the returned pointer is then whatever
// create_instance left in it.
template <class Interface, class Class>
com::ComPtr<Interface> make(const IID& iid) {
    com::ComPtr<Interface> made;
    EXPECT_EQ(com::create_instance<Class>(nullptr, nullptr, iid, reinterpret_cast<void**>(made.put())),
              S_OK);
    return made;
}

// A wrong type or a null string becomes a marker that no expected text equals, so the comparison
// fails with a readable message instead of reading a wrong union member.
std::u16string text_of(const VARIANT& value) {
    if (value.vt != VT_BSTR || !value.bstrVal) return u"<not a text>";
    return std::u16string(value.bstrVal, SysStringLen(value.bstrVal));
}

class PluginClasses : public ::testing::Test {
protected:
    // The rendering settings are process-wide. Without the reset, a font left by an earlier test
    // would keep the wizard class from asking its host for them. The administrator flag has no
    // such reset, so tests cannot count on it being off.
    void SetUp() override {
        ASSERT_TRUE(app_.InitInstance());
        VXLX_set_current_rendering(VXLX_ob_rendering{});
    }
    void TearDown() override { app_.ExitInstance(); }

    FakeClientManager& manager() { return *app_.fake; }
    std::string log() const { return installation_.log(); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    // Declared before app_, which is built from its module and, by the reverse order of
    // destruction, goes first.
    console_test::ConsoleInstallation installation_;
    console_test::TestApp app_{installation_.module};
};

// ---- AddPages

TEST_F(PluginClasses, AdminConsoleGetsThreePagesInTheHostsBlocks) {
    auto pages = make<IOBGWPropertyPages, CVxLxKrdIOBGWInterface>(IID_IOBGWPropertyPages);
    PageSite site;
    EXPECT_EQ(pages->AddPages(&site), S_OK);
    ASSERT_EQ(site.pages.size(), 3u);
    // The orders are those of the plug-in's page rows: About 1, Encryption and Backup both 2.
    const struct {
        const char16_t* name;
        LONG order;
    } expected[] = {{u"About Drive Encryption", 1},
                    {u"View encryption progress, and manage encryption settings", 2},
                    {u"Backup your Drive Encryption key to a local removable disk", 2}};
    for (std::size_t i = 0; i < 3; ++i) {
        const obgw_fake::AddedPage& page = site.pages[i];
        EXPECT_EQ(page.kind, 3);
        EXPECT_EQ(page.group, u"Applications");
        EXPECT_EQ(page.style, 12);
        EXPECT_EQ(page.order, expected[i].order);
        EXPECT_EQ(page.display_name, expected[i].name);
        EXPECT_EQ(page.block.size, sizeof(OBGW_PAGE_BLOCK));
        EXPECT_EQ(page.block.block_kind, 5u);
        EXPECT_EQ(page.block.icon_id, 3202u);
        EXPECT_NE(page.block.page, nullptr);
        EXPECT_NE(page.block.dialog_proc, nullptr);
        // No sheet took the pages, so the test ends them. Success also shows that the plug-in left
        // accepted pages alive.
        EXPECT_TRUE(DestroyPropertySheetPage(page.block.page));
    }
    EXPECT_TRUE(VXLX_admin_console());
    EXPECT_TRUE(logged("category is AdminConsole"));
    EXPECT_TRUE(logged("VXLX_crypt_status_monitor::start"));
    EXPECT_EQ(VXLX_current_rendering().text_font, u"Tahoma");
}

// In the child: a user console's pages in a process that saw no
// administrator console; 0 when they are right.
int user_console_pages() {
    // Reports through its return value, which becomes the child's exit code and so reaches the
    // parent.
    auto pages = make<IOBGWPropertyPages, CVxLxKrdIOBGWInterface>(IID_IOBGWPropertyPages);
    PageSite site;
    site.parameters[OBGW_PARAMETER_CATEGORY] = std::u16string(u"UserConsole");
    // The flag is read last, after AddPages had its chance to set it.
    const bool right =
        pages->AddPages(&site) == S_OK && site.pages.size() == 1 && site.pages[0].order == 1 &&
        site.pages[0].display_name == u"View encryption progress, and manage encryption settings" &&
        !VXLX_admin_console();
    for (auto& page : site.pages) DestroyPropertySheetPage(page.block.page);
    return right ? 0 : 1;
}

TEST_F(PluginClasses, UserConsoleInAFreshProcessGetsTheEncryptionStatusPageOnly) {
    // The threadsafe style starts the test program anew for the child and runs just this test
    // there. A copy of the current process could carry an administrator flag set by an earlier
    // test, and that flag is never cleared.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child leaves through _Exit, which runs neither the fixture's teardown nor destructors,
    // so TearDown is called by hand to end the application first.
    EXPECT_EXIT(
        {
            const int result = user_console_pages();
            TearDown();
            std::_Exit(result);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PluginClasses, UserConsoleAfterAnAdminConsoleStillGetsThreePages) {
    auto pages = make<IOBGWPropertyPages, CVxLxKrdIOBGWInterface>(IID_IOBGWPropertyPages);
    PageSite admin;
    // This call sets the administrator flag, on which the second one depends.
    ASSERT_EQ(pages->AddPages(&admin), S_OK);
    PageSite user;
    user.parameters[OBGW_PARAMETER_CATEGORY] = std::u16string(u"UserConsole");
    EXPECT_EQ(pages->AddPages(&user), S_OK);
    // Three pages, not the single status page: the choice follows the flag of the process, not the
    // category this site gave.
    EXPECT_EQ(user.pages.size(), 3u);
    for (auto* site : {&admin, &user})
        for (auto& page : site->pages) DestroyPropertySheetPage(page.block.page);
}

TEST_F(PluginClasses, RefusedCategoryEndsAddPagesWithTheHostsAnswer) {
    auto pages = make<IOBGWPropertyPages, CVxLxKrdIOBGWInterface>(IID_IOBGWPropertyPages);
    PageSite site;
    site.parameters[OBGW_PARAMETER_CATEGORY] = Refusal{E_ACCESSDENIED};
    // The host's own code comes back unchanged, not turned into S_FALSE as an exception would be.
    EXPECT_EQ(pages->AddPages(&site), E_ACCESSDENIED);
    EXPECT_TRUE(site.pages.empty());
    // Parameter 3 is the category; no rendering parameter may be asked for after its refusal.
    EXPECT_EQ(site.asked, std::vector<LONG>{3});
    // E_ACCESSDENIED as the trace prints it, in hexadecimal.
    EXPECT_TRUE(logged("GetParameter failed 80070005"));
    EXPECT_FALSE(logged("VXLX_crypt_status_monitor::start"));
    EXPECT_EQ(pages->AddPages(nullptr), E_POINTER);
}

TEST_F(PluginClasses, RefusedRenderingParameterLeavesThePluginWithoutPages) {
    auto pages = make<IOBGWPropertyPages, CVxLxKrdIOBGWInterface>(IID_IOBGWPropertyPages);
    PageSite site;
    site.parameters[9] = Refusal{E_FAIL};
    // The rendering constructor throws inside add_pages, which AddPages turns into S_FALSE.
    EXPECT_EQ(pages->AddPages(&site), S_FALSE);
    EXPECT_TRUE(site.pages.empty());
    // The category first, then the rendering values from 4 up to the refused 9; 10 to 13 are no
    // longer asked for.
    EXPECT_EQ(site.asked, (std::vector<LONG>{3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(logged("Error [e080002c]"));
}

TEST_F(PluginClasses, RefusedPageIsDestroyedConsoleGoesOnWizardAnswersOutOfMemory) {
    auto console = make<IOBGWPropertyPages, CVxLxKrdIOBGWInterface>(IID_IOBGWPropertyPages);
    PageSite site;
    site.add_page_answer = E_FAIL;
    // The console class ignores a refusal, so all three pages are offered even though the host
    // turned down each of them.
    EXPECT_EQ(console->AddPages(&site), S_OK);
    ASSERT_EQ(site.pages.size(), 3u);
    // The plug-in destroyed each refused page itself.
    for (auto& page : site.pages) EXPECT_FALSE(DestroyPropertySheetPage(page.block.page));

    auto wizard = make<IOBGWPropertyPages, CVxLxKrdIOBGWWizInterface>(IID_IOBGWPropertyPages);
    PageSite wizard_site;
    wizard_site.add_page_answer = E_FAIL;
    // Not the host's E_FAIL: the wizard class answers a refusal with its own code.
    EXPECT_EQ(wizard->AddPages(&wizard_site), E_OUTOFMEMORY);
    ASSERT_EQ(wizard_site.pages.size(), 1u);
    // A second destroy fails because hand_to_host already destroyed the page.
    EXPECT_FALSE(DestroyPropertySheetPage(wizard_site.pages[0].block.page));
}

TEST_F(PluginClasses, WizardGetsOneDataPageAndReadsTheRenderingOnce) {
    auto wizard = make<IOBGWPropertyPages, CVxLxKrdIOBGWWizInterface>(IID_IOBGWPropertyPages);
    PageSite first;
    EXPECT_EQ(wizard->AddPages(&first), S_OK);
    ASSERT_EQ(first.pages.size(), 1u);
    const obgw_fake::AddedPage& page = first.pages[0];
    EXPECT_EQ(page.group, u"Data");
    EXPECT_EQ(page.style, 1);
    EXPECT_EQ(page.order, 1);
    EXPECT_EQ(page.display_name, u"About Drive Encryption");
    // The console's pages put their procedure into the block as well; the wizard's page carries it
    // in the property-sheet page alone.
    EXPECT_EQ(page.block.dialog_proc, nullptr);
    // One request for the category and ten for the rendering values, 4 to 13.
    EXPECT_EQ(first.asked.size(), 11u);
    EXPECT_TRUE(logged("hpage = "));

    PageSite second;
    EXPECT_EQ(wizard->AddPages(&second), S_OK);
    // The first call stored a font, so the second asks for nothing but the category.
    EXPECT_EQ(second.asked, std::vector<LONG>{3});
    for (auto* site : {&first, &second})
        for (auto& added : site->pages) DestroyPropertySheetPage(added.block.page);
}

// ---- Rendering

TEST_F(PluginClasses, RenderingReadsTheTenValuesInOrderAndTracesThem) {
    PageSite site;
    site.parameters[11] = std::monostate{};  // a null font name is an empty one
    // Built straight from the site, without AddPages, so the category request is missing from the
    // list below.
    const VXLX_ob_rendering rendering(site);
    EXPECT_EQ(site.asked, (std::vector<LONG>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(rendering.background_colour, 0xFFFFFFu);
    EXPECT_EQ(rendering.text_font, u"Tahoma");
    EXPECT_EQ(rendering.text_font_size, 8u);
    EXPECT_EQ(rendering.header_background, 0x808080u);
    EXPECT_EQ(rendering.header_text_font, u"");
    EXPECT_EQ(rendering.header_font_size, 10u);
    EXPECT_EQ(rendering.header_text_font_style, 1u);
    // The trace writes numbers in hexadecimal, so size 10 shows as "a". The line break in the
    // header font's entry proves that nothing was printed for the empty name.
    for (const char* line :
         {"Background colour ffffff", "Text colour 0", "Text font Tahoma", "Text font size 8",
          "Text font style 0", "Header background 808080", "Header text colour ffffff",
          "Header text font \n", "Header font size a", "Header text font style 1"})
        EXPECT_TRUE(logged(line)) << line;
}

TEST_F(PluginClasses, RenderingStopsAtARefusedOrIllTypedValue) {
    // Covers an outright refusal, an empty answer and a wrong type in both directions, number and
    // text.
    const struct {
        LONG id;
        obgw_fake::Parameter answer;
    } cases[] = {
        {4, Refusal{E_INVALIDARG}},
        {7, obgw_fake::Empty{}},
        {8, std::u16string(u"8")},  // a text where a number is read
        {6, LONG{3}},               // a number where a font name is read
    };
    for (const auto& c : cases) {
        // A fresh site for each case keeps one refusal from reaching the next and starts the list
        // of requests empty.
        PageSite site;
        site.parameters[c.id] = c.answer;
        try {
            VXLX_ob_rendering rendering(site);
            ADD_FAILURE() << "id " << c.id << " was accepted";
        } catch (const VXLX_error& error) {
            EXPECT_EQ(error.code(), VXLX_ERROR_RENDERING_PARAMETER) << c.id;
        }
        // The refused id is the last one asked for: with 7 refused, 8 is not reached.
        EXPECT_EQ(site.asked.back(), c.id);
    }
}

// ---- Properties, actions, ids, status

TEST_F(PluginClasses, PropertiesOfBothClasses) {
    auto console = make<IOBGWPlugin, CVxLxKrdIOBGWInterface>(IID_IOBGWPlugin);
    auto wizard = make<IOBGWPlugin, CVxLxKrdIOBGWWizInterface>(IID_IOBGWPlugin);
    for (IOBGWPlugin* plugin : {console.get(), wizard.get()}) {
        // One variant for the whole run, so each call also has to clear the value the one before
        // it left.
        com::Variant value;
        ASSERT_EQ(plugin->GetProperty(1, value.get()), S_OK);
        EXPECT_EQ(text_of(*value), u"KRD");
        ASSERT_EQ(plugin->GetProperty(2, value.get()), S_OK);
        // The path before the comma depends on where the module lies, so the end alone is
        // compared.
        EXPECT_TRUE(text_of(*value).ends_with(u",3202"));
        ASSERT_EQ(plugin->GetProperty(3, value.get()), S_OK);
        EXPECT_EQ(text_of(*value), u"Drive Encryption");
        ASSERT_EQ(plugin->GetProperty(5, value.get()), S_OK);
        EXPECT_EQ(text_of(*value), u"Protect your data by encrypting your hard drives.");
        ASSERT_EQ(plugin->GetProperty(200, value.get()), S_OK);
        EXPECT_EQ(value->vt, VT_I4);
        EXPECT_EQ(value->lVal, 2);
        ASSERT_EQ(plugin->GetProperty(201, value.get()), S_OK);
        EXPECT_EQ(value->boolVal, VARIANT_TRUE);
        // An unknown id leaves the caller's value as it was.
        EXPECT_EQ(plugin->GetProperty(7, value.get()), E_INVALIDARG);
        // Still the boolean that property 201 wrote, since E_INVALIDARG returns before the old
        // value is cleared.
        EXPECT_EQ(value->vt, VT_BOOL);
        EXPECT_EQ(plugin->GetProperty(1, nullptr), E_POINTER);
    }
}

// The language file is loaded as data: its handle names no file, so the
// icon's module is the path it was loaded from.
TEST(PluginLanguage, robust_TheIconPropertyNamesTheLanguageFile) {
    // Sets itself up without the fixture, whose SetUp would start the application before the
    // language file is in place.
    console_test::ConsoleInstallation installation;
    std::filesystem::create_directories(installation.path("Languages"));
    // The plug-in's own binary serves as the language file, as it holds the resources the class
    // needs.
    std::filesystem::copy_file(VX_CONSOLE_PLUGIN_PATH, installation.path("Languages/VxLxKrd.lng"));
    console_test::TestApp app{installation.module};
    ASSERT_TRUE(app.InitInstance());
    {
        // In a block of its own so that the object and its value are released before ExitInstance
        // ends the application.
        auto console = make<IOBGWPlugin, CVxLxKrdIOBGWInterface>(IID_IOBGWPlugin);
        com::Variant value;
        EXPECT_EQ(console->GetProperty(2, value.get()), S_OK);
        EXPECT_EQ(text_of(*value), installation.wide("Languages/VxLxKrd.lng") + u",3202");
    }
    app.ExitInstance();
}

TEST_F(PluginClasses, Property202FollowsTheActivationState) {
    auto console = make<IOBGWPlugin, CVxLxKrdIOBGWInterface>(IID_IOBGWPlugin);
    // State 3 is the one that turns the property off; 0, not activated, still gives true.
    const struct {
        DWORD state;
        VARIANT_BOOL answer;
    } cases[] = {{2, VARIANT_TRUE}, {3, VARIANT_FALSE}, {0, VARIANT_TRUE}};
    for (const auto& c : cases) {
        manager().activation_state = c.state;
        com::Variant value;
        ASSERT_EQ(console->GetProperty(202, value.get()), S_OK);
        EXPECT_EQ(value->boolVal, c.answer) << c.state;
    }
    manager().fail("get_activation_state", 0xE0050001);
    com::Variant value;
    // Puts a known text into the value, to show below that the failed call for 202 did not touch
    // it.
    ASSERT_EQ(console->GetProperty(1, value.get()), S_OK);
    // The manager's error code does not reach the host: an exception other than ComFailure ends as
    // E_UNEXPECTED.
    EXPECT_EQ(console->GetProperty(202, value.get()), E_UNEXPECTED);
    EXPECT_EQ(text_of(*value), u"KRD");
}

TEST_F(PluginClasses, OldValueIsReplacedOnlyOnceItCleared) {
    auto console = make<IOBGWPlugin, CVxLxKrdIOBGWInterface>(IID_IOBGWPlugin);
    VARIANT odd;
    VariantInit(&odd);
    odd.vt = 0x7777;  // a type VariantClear refuses
    odd.lVal = 5;
    // The answer is the code of VariantClear, which runs before the new value is copied in; type
    // and content therefore stay as they were.
    EXPECT_EQ(console->GetProperty(1, &odd), DISP_E_BADVARTYPE);
    EXPECT_EQ(odd.vt, 0x7777);
    EXPECT_EQ(odd.lVal, 5);
}

TEST_F(PluginClasses, LsaEnableSetsTheFlagAndTheNotActivatingFlag) {
    auto console = make<IOBGWPlugin, CVxLxKrdIOBGWInterface>(IID_IOBGWPlugin);
    auto wizard = make<IOBGWPlugin, CVxLxKrdIOBGWWizInterface>(IID_IOBGWPlugin);
    // The expected state flips from row to row, so a flag that is stuck or not written fails at
    // the next row. Both classes take part because they write the same process-wide flag.
    const struct {
        IOBGWPlugin* plugin;
        VARTYPE vt;
        VARIANT_BOOL value;
        bool enabled;
    } cases[] = {
        {console.get(), VT_BOOL, VARIANT_FALSE, false},
        {console.get(), VT_BOOL, VARIANT_TRUE, true},
        {wizard.get(), VT_I4, VARIANT_TRUE, false},  // not a boolean: off
        {wizard.get(), VT_BOOL, VARIANT_TRUE, true},
    };
    for (const auto& c : cases) {
        VARIANT value;
        VariantInit(&value);
        value.vt = c.vt;
        // boolVal covers just half of lVal, so the whole is zeroed first. In the VT_I4 row the
        // integer then reads 0xFFFF, 65535, which is not zero and must still count as off.
        value.lVal = 0;
        value.boolVal = c.value;
        EXPECT_EQ(c.plugin->Action(eOBGW_LSA_ENABLE, &value), S_OK);
        EXPECT_EQ(VXLX_not_activating(), !c.enabled);
        com::Variant lsa;
        // Property 6 reads the flag of the object that received the action, whereas the check
        // before it reads the one of the process.
        ASSERT_EQ(c.plugin->GetProperty(6, lsa.get()), S_OK);
        EXPECT_EQ(lsa->boolVal, c.enabled ? VARIANT_TRUE : VARIANT_FALSE);
    }
    EXPECT_TRUE(logged("Received eOBGW_LSA_ENABLE=1"));
    EXPECT_TRUE(logged("Received eOBGW_LSA_ENABLE=0"));
    // The "none" action needs no value.
    EXPECT_EQ(console->Action(1, nullptr), S_OK);
    // An unknown id wins over the null value: E_INVALIDARG, not E_POINTER.
    EXPECT_EQ(console->Action(3, nullptr), E_INVALIDARG);
}

TEST_F(PluginClasses, PluginIdsAreTheHostsExactTexts) {
    auto console = make<IOBGWPluginId, CVxLxKrdIOBGWInterface>(IID_IOBGWPluginId);
    auto wizard = make<IOBGWPluginId, CVxLxKrdIOBGWWizInterface>(IID_IOBGWPluginId);
    // Shared by the calls below, so the refused ones can be seen to leave the console's id in
    // place.
    com::Variant value;
    ASSERT_EQ(console->GetPluginId(0, value.get()), S_OK);
    // Spelled out rather than taken from the header's constant, so a change of the constant, even
    // in letter case, fails here.
    EXPECT_EQ(text_of(*value), u"{414620BB-D08B-4e8e-969E-5F052201DECB}");
    for (LONG index : {1, -1}) {
        EXPECT_EQ(wizard->GetPluginId(index, value.get()), E_INVALIDARG);
        EXPECT_EQ(text_of(*value), u"{414620BB-D08B-4e8e-969E-5F052201DECB}");
    }
    ASSERT_EQ(wizard->GetPluginId(0, value.get()), S_OK);
    EXPECT_EQ(text_of(*value), u"{285E446A-D046-4dc7-B460-1B96A88D33A2}");
    // The wizard class has no status.
    com::ComPtr<IOBGWPluginStatus> status;
    EXPECT_EQ(wizard->QueryInterface(IID_IOBGWPluginStatus, reinterpret_cast<void**>(status.put())),
              E_NOINTERFACE);
}

TEST_F(PluginClasses, StatusComparesFixedVolumesWithEncryptedLetters) {
    auto console = make<IOBGWPluginStatus, CVxLxKrdIOBGWInterface>(IID_IOBGWPluginStatus);
    // Q: has no volume on this machine: it is no fixed volume.
    manager().drive_list.count = 1;
    // A drive the manager lists but the machine lacks, so it can be encrypted in the letter table
    // without being a fixed volume.
    manager().drive_list.entries[0] = {'Q', 0, 1, 0};
    // A marker that is compared but not followed; finding it again proves that GetStatus did not
    // write the text.
    const BSTR untouched = reinterpret_cast<BSTR>(std::uintptr_t{0x1234});
    // Row one compares {} with {} and is encrypted, without a text. Row two compares {} with {Q},
    // which differ, so it is partly encrypted. In the last two rows the activation state decides
    // before any drive is looked at.
    const struct {
        DWORD state;
        DWORD q_mode;
        LONG status;
        const char16_t* text;
    } cases[] = {
        {2, 0, 1, nullptr},
        {2, 1, 0, u"Not all of your drives are encrypted"},
        {0, 1, 2, u"Drive Encryption is not activated at this time"},
        {3, 1, 2, u"Drive Encryption is in the process of deactivating"},
    };
    for (const auto& c : cases) {
        manager().activation_state = c.state;
        // Lower case in the table, so the letter also passes through the conversion to upper case.
        manager().crypt_letters[0] = {'q', c.q_mode};
        LONG status = -1;
        BSTR text = untouched;
        ASSERT_EQ(console->GetStatus(&status, &text), S_OK);
        EXPECT_EQ(status, c.status) << c.state << "/" << c.q_mode;
        if (!c.text) {
            EXPECT_EQ(text, untouched);
        } else {
            ASSERT_NE(text, untouched);
            EXPECT_EQ(std::u16string(text, SysStringLen(text)), c.text);
            // The caller owns the text GetStatus makes.
            SysFreeString(text);
        }
    }
    manager().fail("get_activation_state", 0xE0050001);
    LONG status = -1;
    BSTR text = untouched;
    // Neither output may change here, since the state is read before anything is written.
    EXPECT_EQ(console->GetStatus(&status, &text), E_UNEXPECTED);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(text, untouched);
}

// ---- Page windows

class CountingPage : public VXLX_console_page {
public:
    // A message from the private WM_USER range; CountingPage answers it itself.
    static constexpr UINT ask = WM_USER + 7;
    // Counted over all objects, so a page that is not ended, or made twice, shows up as a wrong
    // number.
    static inline int alive = 0;
    static inline int asked = 0;
    CountingPage() { ++alive; }
    ~CountingPage() override { --alive; }

protected:
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override {
        if (message == ask) {
            // The unusual answer 42 tells a message that reached the object from one that went to
            // the default handling.
            ++asked;
            return 42;
        }
        return VXLX_console_page::WindowProc(message, wparam, lparam);
    }
};

std::unique_ptr<VXLX_console_page> make_counting_page(const VXLX_page_context&) {
    return std::make_unique<CountingPage>();
}

// A page window as a host sheet makes it: a child of the sheet.
HWND page_window(HWND sheet, DLGPROC procedure) {
    // WM_INITDIALOG is sent before this call returns, so the page object already exists when the
    // test gets the handle.
    HWND made = CreateDialogParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(VXLX_PAGE_ENCRYPTION),
                                   sheet, procedure, 0);
    if (!made) ADD_FAILURE() << GetLastError();
    return made;
}

TEST_F(PluginClasses, EachEncryptionWindowKeepsItsOwnPageObject) {
    // The factory table is shared by the process; the former factory is kept so that the end of
    // the test can put it back.
    const VXLX_page_factory had = VXLX_set_page_factory(VXLX_PAGE_ENCRYPTION, make_counting_page);
    auto pages = make<IOBGWPropertyPages, CVxLxKrdIOBGWInterface>(IID_IOBGWPropertyPages);
    PageSite site;
    ASSERT_EQ(pages->AddPages(&site), S_OK);
    ASSERT_EQ(site.pages.size(), 3u);
    // The second page is Encryption Management. Its block carries the procedure for kind 3202, the
    // same one its sheet page uses.
    const DLGPROC procedure = site.pages[1].block.dialog_proc;

    // A plain window of the system's dialog class stands in for the sheet, as the page template
    // needs a parent.
    const HWND sheet = CreateWindowExW(0, u"#32770", u"Sheet", WS_POPUP, 0, 0, 400, 300, nullptr,
                                       nullptr, nullptr, nullptr);
    ASSERT_NE(sheet, nullptr);
    const HWND first = page_window(sheet, procedure);
    const HWND second = page_window(sheet, procedure);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // One procedure and one kind, yet an object for each window.
    EXPECT_EQ(CountingPage::alive, 2);
    EXPECT_TRUE(DestroyWindow(first));
    // The object ends during DestroyWindow, within its WM_NCDESTROY, so the count is down as soon
    // as the call returns.
    EXPECT_EQ(CountingPage::alive, 1);
    // The second window still reaches its own object. The page subclassed the window, so the 42
    // comes back as the result of SendMessageW itself.
    EXPECT_EQ(SendMessageW(second, CountingPage::ask, 0, 0), 42);
    EXPECT_TRUE(DestroyWindow(second));
    EXPECT_EQ(CountingPage::alive, 0);
    DestroyWindow(sheet);

    for (auto& page : site.pages) DestroyPropertySheetPage(page.block.page);
    VXLX_set_page_factory(VXLX_PAGE_ENCRYPTION, had);
}

TEST_F(PluginClasses, HostSheetsShowTheConsolePagesAndDriveTheWizardPage) {
    auto console = make<IOBGWPropertyPages, CVxLxKrdIOBGWInterface>(IID_IOBGWPropertyPages);
    PageSite console_site;
    ASSERT_EQ(console->AddPages(&console_site), S_OK);
    // Set before the sheet is shown, so the pages find this state when they are initialised.
    manager().activation_state = 3;
    UiDriver driver;
    auto shown = driver.start(
        [&] { return obgw_fake::show_sheet(console_site.taken_pages(), u"Console"); });
    const HWND sheet = driver.wait_for_window(u"Console");
    ASSERT_NE(sheet, nullptr);
    const std::string tabs = driver.snapshot(sheet);
    // These are the sheet-page titles, which differ from the display names given in the blocks.
    for (const char* title : {"Drive Encryption", "Encryption Management", "Backup and Recovery"})
        EXPECT_NE(tabs.find(title), std::string::npos) << title << "\n" << tabs;
    // The About and Encryption pages are the plug-in's own, made by its
    // page procedures over the application's client manager.
    const HWND about = driver.active_page(sheet).window;
    EXPECT_EQ(driver.active_page(sheet).template_id, VXLX_PAGE_ABOUT);
    EXPECT_EQ(driver.text(driver.control(about, 3203)), u"Deactivating");
    // Index 1 is the second tab, Encryption Management, whose window is to show the same
    // activation state as the About page.
    driver.select(reinterpret_cast<HWND>(driver.send(sheet, PSM_GETTABCONTROL)), 1);
    EXPECT_EQ(driver.active_page(sheet).template_id, VXLX_PAGE_ENCRYPTION);
    EXPECT_EQ(driver.text(driver.control(driver.active_page(sheet).window, 3203)), u"Deactivating");
    driver.cancel(sheet);
    EXPECT_EQ(shown.result(), IDCANCEL);

    // The wizard's procedure makes its page's object on the first message
    // and forwards every message to it until the window ends.
    const VXLX_page_factory had = VXLX_set_page_factory(VXLX_PAGE_SETUP_WIZARD, make_counting_page);
    auto wizard = make<IOBGWPropertyPages, CVxLxKrdIOBGWWizInterface>(IID_IOBGWPropertyPages);
    PageSite wizard_site;
    ASSERT_EQ(wizard->AddPages(&wizard_site), S_OK);
    auto run = driver.start(
        [&] { return obgw_fake::show_sheet(wizard_site.taken_pages(), u"Setup", true); });
    const HWND setup = driver.wait_for_window(u"Setup");
    ASSERT_NE(setup, nullptr);
    const HWND page = driver.active_page(setup).window;
    // One object, although the window has had many messages by now: the first one makes it and the
    // later ones find it in the map.
    EXPECT_EQ(CountingPage::alive, 1);
    // An earlier test may have raised this counter, as it sends the same message.
    CountingPage::asked = 0;
    driver.send(page, CountingPage::ask);
    // Counted instead of comparing the answer: this page is reached through the dialog procedure,
    // whose return value the system takes as "handled" and does not pass on as the message's
    // result.
    EXPECT_EQ(CountingPage::asked, 1);
    driver.cancel(setup);
    EXPECT_EQ(run.result(), IDCANCEL);
    // Closing the sheet ended the window, and its WM_NCDESTROY deleted the object.
    EXPECT_EQ(CountingPage::alive, 0);
    VXLX_set_page_factory(VXLX_PAGE_SETUP_WIZARD, had);
}

// ---- The plug-in loaded by the host's rules

TEST(PluginLoader, HostLoadsThePluginByItsKeyAndCreatesTheConsoleClass) {
    TempMachine machine;
    const std::string path = VX_CONSOLE_PLUGIN_PATH;
    // Widened character by character, which is right for an ASCII path.
    const std::u16string module(path.begin(), path.end());
    ASSERT_TRUE(obgw_fake::register_plugin(u"AdminConsole", CLSID_VxLxKrdIOBGWInterface, module));
    // The user interface library stays loaded (see the module test).
    const std::string ui = VX_USER_INTERFACE_LIBRARY_PATH;
    ASSERT_NE(LoadLibraryW(std::u16string(ui.begin(), ui.end()).c_str()), nullptr);

    obgw_fake::Loader loader;
    com::ComPtr<IOBGWPropertyPages> pages;
    // Goes through the host's registration and the module's own class lookup, where the tests
    // above create the classes directly.
    ASSERT_EQ(loader.create(u"AdminConsole", CLSID_VxLxKrdIOBGWInterface, IID_IOBGWPropertyPages,
                            reinterpret_cast<void**>(pages.put())),
              S_OK);
    com::ComPtr<IOBGWPluginId> id;
    ASSERT_EQ(pages->QueryInterface(IID_IOBGWPluginId, reinterpret_cast<void**>(id.put())), S_OK);
    com::Variant value;
    ASSERT_EQ(id->GetPluginId(0, value.get()), S_OK);
    EXPECT_EQ(text_of(*value), VXLX_CONSOLE_PLUGIN_ID);
    // The plug-in asks the host for its category and rendering before any page.
    PageSite site;
    pages->AddPages(&site);
    // The full sequence: the category, then the ten rendering values in order.
    EXPECT_EQ(site.asked, (std::vector<LONG>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    // The module's own pages as the host shows them: the Backup page's
    // window gets the module's page object, whose section titles are bold.
    {
        UiDriver driver;
        auto shown = driver.start(
            [&] { return obgw_fake::show_sheet(site.taken_pages(), u"Console"); });
        const HWND sheet = driver.wait_for_window(u"Console");
        ASSERT_NE(sheet, nullptr);
        // Index 2 is the Backup page, the third one the console class adds.
        driver.select(reinterpret_cast<HWND>(driver.send(sheet, PSM_GETTABCONTROL)), 2);
        EXPECT_EQ(driver.active_page(sheet).template_id, VXLX_PAGE_BACKUP);
        const HWND title = driver.control(driver.active_page(sheet).window, 3295);
        LOGFONTW font{};
        GetObjectW(reinterpret_cast<HGDIOBJ>(driver.send(title, WM_GETFONT)), sizeof font, &font);
        // The bold font comes from the page object, so it shows that the procedure made one for
        // this window.
        EXPECT_EQ(font.lfWeight, FW_BOLD);
        driver.cancel(sheet);
        EXPECT_EQ(shown.result(), IDCANCEL);
    }
    id.reset();
    pages.reset();

    com::ComPtr<IOBGWPropertyPages> absent;
    // The class was registered for the administrator console alone; for a category without a key
    // the loader answers "file not found".
    EXPECT_EQ(loader.create(u"UserConsole", CLSID_VxLxKrdIOBGWInterface, IID_IOBGWPropertyPages,
                            reinterpret_cast<void**>(absent.put())),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    // The setup wizard's class, by its own key: its drive-selection page
    // comes from the plug-in's own template (a missing one makes no page).
    ASSERT_TRUE(obgw_fake::register_plugin(OBGW_CATEGORY_AUTH_DOMAINS,
                                           CLSID_VxLxKrdIOBGWWizInterface, module));
    com::ComPtr<IOBGWPropertyPages> wizard;
    ASSERT_EQ(loader.create(OBGW_CATEGORY_AUTH_DOMAINS, CLSID_VxLxKrdIOBGWWizInterface,
                            IID_IOBGWPropertyPages, reinterpret_cast<void**>(wizard.put())),
              S_OK);
    PageSite wizard_site;
    EXPECT_EQ(wizard->AddPages(&wizard_site), S_OK);
    const std::vector<HPROPSHEETPAGE> wizard_pages = wizard_site.taken_pages();
    ASSERT_EQ(wizard_pages.size(), 1u);
    // The page was accepted and not shown, so it is still whole and the test has to end it.
    EXPECT_TRUE(DestroyPropertySheetPage(wizard_pages[0]));
}

}  // namespace
