// The Backup and Recovery page in the host's sheet over the fake client
// manager: what it enables by activation state, its refresh when a
// conversion ends, the Backup Keys routine's failures in the error display,
// the service addresses it opens, and the wizard it opens in each mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_ids.h"
#include "backup/backup_page.h"
#include "console_test_installation.h"
#include "crypt_status_monitor.h"
#include "disk/driver_interface_fake.h"
#include "fake_obgw_host.h"
#include "manager/client_manager.h"
#include "ob_rendering.h"
#include "plugin_classes.h"
#include "png_compare.h"
#include "ui/common_controls.h"
#include "ui/property_sheets.h"
#include "ui_driver.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

// Drives the page through the host's sheet and checks what it enables, which errors it shows and
// which addresses and help topics it opens. The fixture starts the application over a fake client
// manager, lets the console object add its pages to a fake site and shows them in a sheet that the
// UI driver runs. Tests set the manager's state, the registry or the help map before the step that
// reads them, then click, send or post and look at the windows or the recorded calls. A sheet
// still open at the end is cancelled before the application exits.
constexpr WORD kErrorDialog = console_test::IDD_ERROR;
constexpr int kErrorCodeText = 4045;
constexpr int kBackupTab = 2;  // About, Encryption Management, Backup and Recovery

// The monitor of the pages the scripted factory makes.
VXLX_crypt_status_monitor* scripted_monitor = nullptr;

// The factory is handed nothing but the context, so the monitor comes in through the global, which
// must be set before the pages are made. The context's own monitor is ignored.
std::unique_ptr<VXLX_console_page> page_with_scripted_monitor(const VXLX_page_context& context) {
    return std::make_unique<CVxLxKrdTab4>(context.client_host, context.client_manager,
                                          scripted_monitor);
}

// The driver's answers to one crypt status read: drive slot, progress slot.
void answer_status_read(ScriptedDriverDevice& device, std::uint8_t progress_letter) {
    // The letter goes into byte 4 of the progress slot, and 0xFF there reads as no conversion. One
    // status read takes both replies, so they have to be queued as a pair and in this order.
    TestBytes progress(32, 0);
    place(progress, {{4, u8(progress_letter)}});
    device.replies.push_back({0, {{96, TestBytes(32, 0)}}});
    device.replies.push_back({0, {{96, progress}}});
}

bool has_argument(const ui::test::RecordedCall& call, const std::u16string& text) {
    return std::find(call.arguments.begin(), call.arguments.end(), ui::test::Argument(text)) !=
           call.arguments.end();
}

class BackupPage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app_.InitInstance());
        // Cleared after the start, so that calls made by InitInstance are not counted in a test.
        ui::test::clear_records();
    }
    void TearDown() override {
        if (sheet_) close_sheet();
        app_.ExitInstance();
    }

    FakeClientManager& manager() { return *app_.fake; }

    // The console's pages in the host's sheet, the Backup page shown: its window.
    HWND show_backup_page() {
        auto pages = make_console_object();
        EXPECT_EQ(pages->AddPages(&site_), S_OK);
        // Showing the sheet returns only when it closes, so it runs as a task of the driver while
        // the test goes on. Its result is collected in close_sheet.
        shown_.emplace(driver_.start(
            [this] { return obgw_fake::show_sheet(site_.taken_pages(), u"Console"); }));
        sheet_ = driver_.wait_for_window(u"Console");
        show_tab(kBackupTab);
        return page();
    }
    void show_tab(int index) {
        driver_.select(reinterpret_cast<HWND>(driver_.send(sheet_, PSM_GETTABCONTROL)), index);
    }
    HWND page() { return driver_.active_page(sheet_).window; }
    void close_sheet() {
        driver_.cancel(sheet_);
        // Waits for the sheet's task to end. The handle is cleared afterwards, so TearDown does
        // not cancel the same sheet twice.
        EXPECT_EQ(shown_->result(), IDCANCEL);
        sheet_ = nullptr;
    }
    bool enabled(int id) { return IsWindowEnabled(driver_.control(page(), id)) != FALSE; }
    // A refresh makes one such query, so the count stands for the refreshes so far. It includes
    // those of showing the page, which is why callers compare two counts.
    std::size_t refreshes() {
        const std::vector<std::string> names = manager().call_names();
        return std::size_t(std::count(names.begin(), names.end(), "get_activation_state"));
    }
    // The error dialog's code, then the dialog closed; empty without one.
    std::u16string shown_error() {
        const HWND error = driver_.wait_for_window(kErrorDialog);
        if (!error) return {};
        // Read before OK is clicked, since the control goes away with its dialog.
        const std::u16string code = driver_.text(driver_.control(error, kErrorCodeText));
        driver_.click(driver_.control(error, IDOK));
        return code;
    }
    // Backup Keys clicked: the wizard's sheet. This machine has no driver,
    // which the device list reports first.
    HWND open_wizard(HWND shown) {
        driver_.click(driver_.control(shown, VXLX_IDC_BACKUP_KEYS));
        EXPECT_EQ(shown_error(), u"0xe0020018");
        return driver_.wait_for_window(u"Recovery Registration");
    }
    // Looks once at the windows that exist now, without waiting, so it suits checks that a dialog
    // is absent. It goes by the template, where wizard_shown goes by the caption.
    bool window_shown(WORD template_id) {
        const std::vector<HWND> windows = ui::test::top_level_windows();
        return std::any_of(windows.begin(), windows.end(), [&](HWND window) {
            return ui::test::template_id(window) == template_id;
        });
    }
    bool wizard_shown() {
        const std::vector<HWND> windows = ui::test::top_level_windows();
        return std::any_of(windows.begin(), windows.end(), [&](HWND window) {
            return ui::test::window_text(window) == u"Recovery Registration";
        });
    }

    static com::ComPtr<IOBGWPropertyPages> make_console_object() {
        com::ComPtr<IOBGWPropertyPages> made;
        EXPECT_EQ(com::create_instance<CVxLxKrdIOBGWInterface>(
                      nullptr, nullptr, IID_IOBGWPropertyPages,
                      reinterpret_cast<void**>(made.put())),
                  S_OK);
        return made;
    }

    // The application is built from the installation's module, so the installation has to be
    // declared first. The sheet's task comes after the driver and the site it uses and is
    // destroyed before them.
    console_test::ConsoleInstallation installation_;
    console_test::TestApp app_{installation_.module};
    UiDriver driver_;
    obgw_fake::PageSite site_;
    std::optional<UiTask<INT_PTR>> shown_;
    HWND sheet_ = nullptr;
};

TEST_F(BackupPage, BackupKeysFollowsTheActivationStateEachTimeThePageShows) {
    // Set before the page is shown, because setting up the dialog already reads the state.
    manager().activation_state = 0;
    const HWND shown = show_backup_page();
    for (int id : {VXLX_IDC_BACKUP_KEYS, VXLX_IDC_BACKUP_KEYS_TEXT, VXLX_IDC_LOCAL_BACKUP_TITLE})
        EXPECT_FALSE(enabled(id)) << id;
    // The online service's controls stay as the template has them: hidden.
    for (int id : {VXLX_IDC_REGISTER, VXLX_IDC_MANAGE, VXLX_IDC_LEARN_MORE, VXLX_IDC_ONLINE_TITLE})
        EXPECT_FALSE(IsWindowVisible(driver_.control(shown, id))) << id;
    // The section titles in the host's text font, bold.
    LOGFONTW title{};
    // Asks the control itself for its font, so this also proves that the page handed the bold font
    // to the title and not merely created it.
    GetObjectW(reinterpret_cast<HGDIOBJ>(
                   driver_.send(driver_.control(shown, VXLX_IDC_LOCAL_BACKUP_TITLE), WM_GETFONT)),
               sizeof title, &title);
    EXPECT_EQ(title.lfWeight, FW_BOLD);
    EXPECT_EQ(std::u16string(title.lfFaceName), VXLX_current_rendering().text_font);

    struct Case {
        const char* name;
        DWORD state;
        std::uint32_t failure;
        bool enabled;
    };
    // The page starts disabled, so the first case proves that it becomes enabled. The failing
    // query keeps state 2, which alone would enable the controls, so only the failure can explain
    // the result.
    const Case cases[] = {
        {"activated", 2, 0, true},
        {"an installation in progress", 1, 0, true},
        {"deactivating", 3, 0, true},
        {"the state query failing", 2, 0xE0050016, false},
        {"not activated", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager().activation_state = c.state;
        // A failure code of 0 takes back what the case before has set.
        manager().fail("get_activation_state", c.failure);
        // Leaving for the first tab and coming back makes the page active again, which is what
        // triggers the refresh.
        show_tab(0);
        show_tab(kBackupTab);
        for (int id : {VXLX_IDC_BACKUP_KEYS, VXLX_IDC_BACKUP_KEYS_TEXT, VXLX_IDC_LOCAL_BACKUP_TITLE})
            EXPECT_EQ(enabled(id), c.enabled) << id;
    }
}

TEST_F(BackupPage, ThePageLooksAgainOnlyWhenAConversionEnds) {
    ScriptedDriverDevice device;
    VXLX_crypt_status_monitor monitor(device);
    scripted_monitor = &monitor;
    // Replaced before the sheet is made, since the pages are created from the factory then. The
    // earlier factory is put back at the end for the tests that follow.
    const VXLX_page_factory had = VXLX_set_page_factory(VXLX_PAGE_BACKUP, page_with_scripted_monitor);
    const HWND shown = show_backup_page();
    const UINT status = RegisterWindowMessageW(VXLX_STATUS_MESSAGE_NAME);

    struct Step {
        const char* name;
        std::optional<std::uint8_t> letter;  // none: both slot reads fail
        std::size_t refreshed;
    };
    // Each step builds on the letter the one before has left in the page. From 'E' to 0xFF is one
    // refresh, 0xFF again is none, and from 'F' to failed reads is one more, because the status
    // block then stays idle.
    const Step steps[] = {
        {"no conversion", 0xFF, 0},
        {"E converting", 'E', 0},
        {"E still converting", 'E', 0},
        {"E done", 0xFF, 1},
        {"still none", 0xFF, 0},
        {"F converting", 'F', 0},
        {"the reads failing count as none running", std::nullopt, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.letter) {
            answer_status_read(device, *step.letter);
        } else {
            // Two failing replies, as one status read asks for both slots; a single one would
            // leave the second read without an answer.
            device.replies.push_back({0, {}, true});
            device.replies.push_back({0, {}, true});
        }
        // Taken anew for each step, so the refreshes of showing the page and of earlier steps drop
        // out of the difference.
        const std::size_t before = refreshes();
        driver_.post(shown, status, VXLX_STATUS_PROGRESS);
        EXPECT_EQ(refreshes() - before, step.refreshed);
    }
    // Closed here and not left to TearDown: the page uses the monitor and the device, which are
    // locals of this test and end with it.
    close_sheet();
    VXLX_set_page_factory(VXLX_PAGE_BACKUP, had);
    scripted_monitor = nullptr;
}

TEST_F(BackupPage, BackupKeysFailuresGoToTheErrorDisplayAndACancelShowsNothing) {
    const HWND shown = show_backup_page();

    // Cancelled: the wizard opened on the device page and nothing is shown.
    const HWND wizard = open_wizard(shown);
    ASSERT_NE(wizard, nullptr);
    EXPECT_EQ(driver_.active_page(wizard).template_id, VXLX_IDD_WIZ_LOCAL_DISK);
    driver_.cancel(wizard);
    // The wizard's cancel code goes to the host's error display like any other, so this checks
    // that the display keeps quiet about it.
    EXPECT_FALSE(window_shown(kErrorDialog));

    struct Case {
        const char* name;
        DWORD state;
        const char* failing;
        std::uint32_t code;
        const char16_t* shown;
    };
    // State 1 leaves the button enabled, as any state but 0 does, but the machine record is empty.
    // The routine therefore throws VXLX_ERROR_DISK_KEY_EMPTY, which the dialog shows as
    // 0xe002001a.
    const Case cases[] = {
        // An installation still being made has no keys to back up: nothing
        // is written, and the administrator is told.
        {"records of length 0", 1, nullptr, 0, u"0xe002001a"},
        {"machine id", 2, "get_machine_id", 0xE0050016, u"0xe0050016"},
        {"records", 2, "get_recovery_records", 0xE0050016, u"0xe0050016"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The page need not be shown again: the routine asks the manager afresh at each click, and
        // the button stays enabled for both states used here.
        manager().activation_state = c.state;
        if (c.failing) manager().fail(c.failing, c.code);
        driver_.click(driver_.control(shown, VXLX_IDC_BACKUP_KEYS));
        EXPECT_EQ(shown_error(), c.shown);
        EXPECT_FALSE(wizard_shown());
        // The machine id is asked for before the records. If its failure stayed set, the last case
        // would end there and never reach the call it is about.
        if (c.failing) manager().fail(c.failing, 0);
    }
}

// The wizard's first page under its header as the screen draws it,
// against its golden image. VX_UPDATE_GOLDENS=1 writes the golden instead
// (platform/ui/README.md).
TEST_F(BackupPage, newcomer_the_wizards_first_page_as_drawn) {
    const HWND wizard = open_wizard(show_backup_page());
    ASSERT_NE(wizard, nullptr);
    // The snapshot must not be taken while the wizard is still painting, or it would differ from
    // the golden by chance.
    driver_.wait_all_idle();
    ASSERT_TRUE(driver_.snapshot_png(wizard, "console_backup_wizard_page.png"));
    // An empty text means the images match; otherwise it tells what differs.
    EXPECT_EQ(uitest::check_golden("console_backup_wizard_page.png", VX_CONSOLE_GOLDENS,
                                   "console_backup_wizard_page"),
              "");
    driver_.cancel(wizard);
}

TEST_F(BackupPage, RegisterOpensTheWizardOnTheOnlinePages) {
    const HWND shown = show_backup_page();
    // The button is hidden, so its command is posted instead of clicked. Sending it would block
    // until the wizard closes, as the handler runs the wizard. No driver error has to be dismissed
    // first, unlike on the device page.
    driver_.post(shown, WM_COMMAND, MAKEWPARAM(VXLX_IDC_REGISTER, BN_CLICKED), 0);
    const HWND wizard = driver_.wait_for_window(u"Recovery Registration");
    ASSERT_NE(wizard, nullptr);
    EXPECT_EQ(driver_.active_page(wizard).template_id, VXLX_IDD_WIZ_REMOTE_START);
    driver_.cancel(wizard);
    EXPECT_FALSE(window_shown(kErrorDialog));
}

TEST_F(BackupPage, ServiceAddressesComeFromTheRegistryOrTheirDefaults) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Longer than the limit of 1024 characters, so the page has to open the first 1024 of these
    // 2000.
    const std::u16string long_address(2000, u'a');
    ASSERT_EQ(RegSetValueExW(key, VXLX_MANAGE_ACCOUNT_URL, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(long_address.c_str()),
                             DWORD((long_address.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    const DWORD number = 7;
    // A value that exists but is not REG_SZ must give the default address, the same as a missing
    // one.
    ASSERT_EQ(RegSetValueExW(key, VXLX_REGISTER_INFO_URL, 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&number), sizeof number),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // Shown only after the values are written, because the account address is read during a
    // refresh and not at the click.
    const HWND shown = show_backup_page();
    // Sent to the page, as both buttons are hidden. The order matters below: Manage makes the
    // first call and Learn More the second.
    for (int id : {VXLX_IDC_MANAGE, VXLX_IDC_LEARN_MORE})
        driver_.send(shown, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
    std::vector<ui::test::RecordedCall> opened;
    for (const ui::test::RecordedCall& call : driver_.calls())
        if (call.function == "ShellExecuteW" && has_argument(call, u"open")) opened.push_back(call);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(has_argument(opened[0], long_address.substr(0, VXLX_SERVICE_URL_CHARS)));
    EXPECT_TRUE(has_argument(opened[1], VXLX_DEFAULT_REGISTER_INFO_URL));
}

// PSN_HELP counts only from the page's own sheet: a control's notification
// can carry the same code.
TEST_F(BackupPage, HelpOpensTheTopicsOfThePageAndOfTheWizardPages) {
    {
        std::ofstream map(installation_.path("VXLXHELP.INI"));
        map << "[VxLxKrd.dll]\nIDD_TAB4=Tab.chm::/backup.html\n"
               "IDD_WIZ_LOCAL_DISK=Wizard.chm::/disk.html\n";
    }
    const HWND shown = show_backup_page();
    HELPINFO help{};
    help.cbSize = sizeof help;
    driver_.send(shown, WM_HELP, 0, reinterpret_cast<LPARAM>(&help));
    NMHDR from_sheet{::GetParent(shown), 0, PSN_HELP};
    driver_.send(shown, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&from_sheet));
    // The same code, but from a button of the page instead of its sheet, so it must open nothing.
    NMHDR from_button{::GetDlgItem(shown, VXLX_IDC_BACKUP_KEYS), VXLX_IDC_BACKUP_KEYS, PSN_HELP};
    driver_.send(shown, WM_NOTIFY, VXLX_IDC_BACKUP_KEYS, reinterpret_cast<LPARAM>(&from_button));
    const HWND wizard = open_wizard(shown);
    ASSERT_NE(wizard, nullptr);
    driver_.help(wizard);
    driver_.cancel(wizard);

    std::vector<std::u16string> opened;
    for (const ui::test::RecordedCall& call : driver_.calls())
        if (call.function == "HtmlHelpW") opened.push_back(std::get<std::u16string>(call.arguments[1]));
    // WM_HELP, the sheet's notification and the wizard's Help button give one topic each. The
    // button's notification would have made a fourth.
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_TRUE(opened[0].ends_with(u"Tab.chm::/backup.html"));
    EXPECT_TRUE(opened[1].ends_with(u"Tab.chm::/backup.html"));
    EXPECT_TRUE(opened[2].ends_with(u"Wizard.chm::/disk.html"));
}

}  // namespace
