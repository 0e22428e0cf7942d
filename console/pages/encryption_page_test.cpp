// The Encryption page hosted as the host hosts it: the activation state
// table per console, what each console and access hides, the drive rows, a
// conversion followed through the monitor, the TPM box and the setup button.

#include "encryption_page.h"

#include <gtest/gtest.h>

#include <cstring>

#include "obgw/obgw_host.h"
#include "page_test_host.h"
#include "progress_text.h"
#include "ui/controls.h"
#include "ui/gdi.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

using page_test::PageTest;
using page_test::shown;

constexpr WCHAR options_key[] = u"Software\\Lorexa\\Drive Encryption for LX Guardwell";

class EncryptionPage : public PageTest {
protected:
    // The hosted page is kept in a member so that it outlives this call. Each open overwrites it,
    // which allows one open page at a time.
    page_test::OpenPage open(bool admin_console = true) {
        hosted_ = {VXLX_PAGE_ENCRYPTION, context(admin_console)};
        return page_test::open_page(driver_, hosted_);
    }
    HWND control(const page_test::OpenPage& open, int id) { return driver_.control(open.page, id); }
    std::u16string text_of(const page_test::OpenPage& open, int id) {
        return driver_.text(control(open, id));
    }
    std::u16string row_text(const page_test::OpenPage& open, int row, int column) {
        return page_test::item_text(driver_, control(open, VXLX_IDC_DRIVE_LIST), row, column);
    }
    int rows(const page_test::OpenPage& open) {
        return static_cast<int>(driver_.send(control(open, VXLX_IDC_DRIVE_LIST), LVM_GETITEMCOUNT));
    }
    // With LR_SHARED the same resource at the same size gives the same handle, so a test can
    // compare this with the handle the page's icon control holds.
    HICON icon(UINT id) {
        return static_cast<HICON>(LoadImageW(AfxGetResourceHandle(), MAKEINTRESOURCEW(id),
                                             IMAGE_ICON, 16, 16, LR_SHARED));
    }
    // Writes exactly `bytes` bytes, so a case can store text without a terminator. A failed ASSERT
    // leaves only this helper: the calling test goes on, marked as failed.
    void write_machine_value(const WCHAR* key_path, const WCHAR* name, DWORD type,
                             const void* data, DWORD bytes) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    page_test::HostedPage hosted_;
};

// Six cases in two consoles make twelve pages. Each is opened anew because the page skips a
// refresh when the state has not changed.
TEST_F(EncryptionPage, ActivationStateTablePerConsole) {
    const struct {
        const char* name;
        DWORD state;
        bool throws;
        const char16_t* text;
        bool change_enabled;
        bool list_enabled;
        bool notice_in_user_console;
        UINT icon;
    } cases[] = {
        {"inactive", 0, false, u"Inactive", false, false, true, VXLX_IDI_NOT_ENCRYPTED},
        {"activating", 1, false, u"Activating", true, true, false, VXLX_IDI_ENCRYPTED},
        {"active", 2, false, u"Active", true, true, false, VXLX_IDI_ENCRYPTED},
        {"deactivating", 3, false, u"Deactivating", false, true, false, VXLX_IDI_ENCRYPTED},
        // 7017 stays as the template has it: shown.
        {"a state no text names", 7, false, u"Unknown", false, false, true, VXLX_IDI_NOT_ENCRYPTED},
        {"state query throws (state 0)", 2, true, u"Inactive", false, false, true,
         VXLX_IDI_NOT_ENCRYPTED},
    };
    for (const auto& c : cases) {
        for (const bool admin : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (admin ? ", administrator console" : ", user console"));
            manager().activation_state = c.state;
            // A code of 0 clears the failure of an earlier round. The throwing case sets state 2
            // as well, so "Inactive" can only come from the failure being taken as state 0.
            manager().fail("get_activation_state", c.throws ? 0xE0050001 : 0);
            auto open = this->open(admin);
            ASSERT_NE(open.page, nullptr);
            EXPECT_EQ(text_of(open, VXLX_IDC_STATE_TEXT), c.text);
            EXPECT_EQ(IsWindowEnabled(control(open, VXLX_IDC_CHANGE_ENCRYPTION)) != 0,
                      c.change_enabled);
            EXPECT_EQ(IsWindowEnabled(control(open, VXLX_IDC_DRIVE_LIST)) != 0, c.list_enabled);
            EXPECT_EQ(IsWindowEnabled(control(open, VXLX_IDC_DRIVE_STATUS_LABEL)) != 0,
                      c.list_enabled);
            // The administrator console hides 7017 whatever the state, so the column counts only
            // for the user console.
            EXPECT_EQ(shown(control(open, VXLX_IDC_USE_ADMIN_CONSOLE)),
                      !admin && c.notice_in_user_console);
            EXPECT_EQ(reinterpret_cast<HICON>(
                          driver_.send(control(open, VXLX_IDC_STATE_ICON), STM_GETICON)),
                      icon(c.icon));
            page_test::close_page(driver_, open);
        }
    }
}

// The user console case has local access and still loses Change Encryption and the TPM box, which
// shows that access alone is not enough. Without local access the administrator console keeps its
// setup button.
TEST_F(EncryptionPage, WhatEachConsoleAndAccessShows) {
    const struct {
        const char* name;
        bool admin;
        bool local_access;
        bool change, tpm, setup;
    } cases[] = {
        {"administrator console", true, true, true, true, true},
        {"user console", false, true, false, false, false},
        {"administrator console without local access", true, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager().local_access = c.local_access;
        auto open = this->open(c.admin);
        ASSERT_NE(open.page, nullptr);
        EXPECT_EQ(shown(control(open, VXLX_IDC_CHANGE_ENCRYPTION)), c.change);
        EXPECT_EQ(shown(control(open, VXLX_IDC_TPM)), c.tpm);
        EXPECT_EQ(shown(control(open, VXLX_IDC_SETUP)), c.setup);
        page_test::close_page(driver_, open);
    }
}

TEST_F(EncryptionPage, ListsTheFixedVolumesOnce) {
    // A list that claims more entries than it holds, C twice and one in
    // lower case: each fixed volume once, the removable E and the factory
    // recovery partition R left out.
    manager().drive_list.count = 0xFFFFFFFF;
    // Odd indexes get a lower case c and even ones Q: entry 4 is Q, entry 5 is c. Neither may add
    // a row to the two expected.
    for (std::size_t i = 4; i < std::size(manager().drive_list.entries); ++i)
        manager().drive_list.entries[i] = {i % 2 ? BYTE('c') : BYTE('Q'), 0, 0, 0};
    // The low bits hold the drive's index from A, so C is stored as 2 beside its state. D gets no
    // entry.
    set_drive_states({page_test::state_encrypted | ('C' - 'A')});
    auto open = this->open();
    ASSERT_NE(open.page, nullptr);
    ASSERT_EQ(rows(open), 2);
    EXPECT_EQ(row_text(open, 0, 0), u"C: ");
    EXPECT_EQ(row_text(open, 0, 1), u"Encrypted");
    // Image 1 marks a targeted drive; the D row below, which is not targeted, has image 0.
    EXPECT_EQ(page_test::item_image(driver_, control(open, VXLX_IDC_DRIVE_LIST), 0), 1);
    EXPECT_EQ(row_text(open, 1, 0), u"D: ");
    EXPECT_EQ(row_text(open, 1, 1), u"Not Encrypted");
    EXPECT_EQ(page_test::item_image(driver_, control(open, VXLX_IDC_DRIVE_LIST), 1), 0);
    page_test::close_page(driver_, open);
}

// The steps build on each other: the page compares each block with the one before, so moving or
// dropping a step changes what the next one proves.
TEST_F(EncryptionPage, FollowsAConversionThroughTheMonitor) {
    // The estimate is shared beyond a single page, so a figure left by an earlier test would blend
    // into the first one here.
    VXLX_reset_shared_estimate();
    auto open = this->open();
    ASSERT_NE(open.page, nullptr);
    const int progress_ids[] = {VXLX_IDC_PROGRESS, VXLX_IDC_TIME_TEXT, VXLX_IDC_PERCENT_TEXT};
    for (int id : progress_ids) EXPECT_FALSE(shown(control(open, id))) << id;
    const HWND bar = control(open, VXLX_IDC_PROGRESS);
    // Taken after opening, since opening the page reads the state itself.
    const int states_read = calls_of("get_activation_state");

    // C starts: the three show, the state is read again, C's row says so.
    set_progress('C', 1, 42, 7321);
    notify_pages();
    for (int id : progress_ids) EXPECT_TRUE(shown(control(open, id))) << id;
    // Exactly one more read: the start of a conversion refreshes the state once, and the figures
    // that come with it add none.
    EXPECT_EQ(calls_of("get_activation_state"), states_read + 1);
    EXPECT_EQ(row_text(open, 0, 1), u"Encrypting");
    EXPECT_EQ(text_of(open, VXLX_IDC_PERCENT_TEXT), u"42%");
    EXPECT_EQ(driver_.send(bar, PBM_GETPOS), 42);
    const std::u16string time = text_of(open, VXLX_IDC_TIME_TEXT);
    // Only the beginning is compared, because a changing number of dots follows the sentence.
    EXPECT_TRUE(time.starts_with(u"Encrypting C:\tOver 2 hours remaining.")) << time.size();

    // Over 100 shows as done; no figure (0 seconds) keeps the last text.
    set_progress('C', 1, 250, 0);
    notify_pages();
    EXPECT_EQ(text_of(open, VXLX_IDC_PERCENT_TEXT), u"100%");
    EXPECT_EQ(driver_.send(bar, PBM_GETPOS), 100);
    EXPECT_TRUE(text_of(open, VXLX_IDC_TIME_TEXT).starts_with(u"Encrypting C:\tOver 2 hours"));

    // The percent falls to 0 (a new pass): the estimate starts afresh, so
    // 3,700 seconds read as about an hour, not blended with the two before.
    set_progress('C', 1, 0, 3700);
    notify_pages();
    EXPECT_TRUE(text_of(open, VXLX_IDC_TIME_TEXT)
                    .starts_with(u"Encrypting C:\tAbout 1 hour remaining."));

    // A letter outside A-Z is no drive: the text names none.
    set_progress(0x01, 0, 10, 30);
    notify_pages();
    EXPECT_TRUE(text_of(open, VXLX_IDC_TIME_TEXT).starts_with(u"Decrypting\t"));

    // The conversion ends: hidden, emptied, rows from the drive states.
    set_drive_states({page_test::state_encrypted | ('C' - 'A')});
    set_progress(VXLX_NO_CONVERSION, 0, 0, 0);
    notify_pages();
    for (int id : progress_ids) EXPECT_FALSE(shown(control(open, id))) << id;
    EXPECT_EQ(driver_.send(bar, PBM_GETPOS), 0);
    EXPECT_EQ(text_of(open, VXLX_IDC_PERCENT_TEXT), u"");
    EXPECT_EQ(text_of(open, VXLX_IDC_TIME_TEXT), u"");
    EXPECT_EQ(row_text(open, 0, 1), u"Encrypted");
    // D was never converted, so its row must come out of the whole conversion unchanged.
    EXPECT_EQ(row_text(open, 1, 1), u"Not Encrypted");
    page_test::close_page(driver_, open);
}

// The box is enabled only if the query succeeds, a TPM is available and TE is not a DWORD of 0.
// Each case that disables it breaks one of these.
TEST_F(EncryptionPage, TpmBoxFromPolicyAvailabilityAndSetting) {
    const DWORD zero = 0, one = 1;
    const struct {
        const char* name;
        // The values written are all 4 bytes long: a DWORD, or the text "0", whose one character
        // and terminator take 2 bytes each.
        const void* te;  // null: no value
        DWORD te_type;
        bool available;
        bool available_throws;
        bool enabled;
    } cases[] = {
        {"TE missing", nullptr, 0, true, false, true},
        {"TE 1", &one, REG_DWORD, true, false, true},
        {"TE 0", &zero, REG_DWORD, true, false, false},
        {"TE 0 as text (not a DWORD: as missing)", u"0", REG_SZ, true, false, true},
        {"no TPM", nullptr, 0, false, false, false},
        {"availability query throws", nullptr, 0, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HKEY key = nullptr;
        // Removes the value an earlier case wrote, or "TE missing" would still find one. If the
        // key does not open there is nothing to remove.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, options_key, 0, KEY_ALL_ACCESS, &key) ==
            ERROR_SUCCESS) {
            RegDeleteValueW(key, u"TE");
            RegCloseKey(key);
        }
        if (c.te)
            write_machine_value(options_key, u"TE", c.te_type, c.te, 4);
        manager().tpm_available = c.available;
        // True, because a failed policy read would leave the box unchecked; a checked box proves
        // the policy was read.
        manager().tpm_policy = true;
        manager().fail("is_tpm_available", c.available_throws ? 0xE0010046 : 0);
        // The log is searched for return codes below, so lines from an earlier case must not be
        // there to match.
        installation_.clear_log();
        auto open = this->open();
        ASSERT_NE(open.page, nullptr);
        const HWND box = control(open, VXLX_IDC_TPM);
        EXPECT_EQ(IsWindowEnabled(box) != 0, c.enabled);
        EXPECT_TRUE(driver_.checked(box));
        const std::string log = installation_.log();
        // The code is traced on success too, so a return code of 0 is looked for and not merely
        // the absence of an error.
        EXPECT_NE(log.find(c.available_throws ? "is_tpm_available(): rc = 0xE0010046"
                                              : "is_tpm_available(): rc = 0x00000000"),
                  std::string::npos);
        EXPECT_NE(log.find("is_tpm_active(): rc = 0x00000000"), std::string::npos);
        page_test::close_page(driver_, open);
    }
}

// The policy starts off, so the first click checks the box and the second unchecks it.
TEST_F(EncryptionPage, TpmBoxClicksWarnThenWriteThePolicy) {
    manager().tpm_policy = false;
    auto open = this->open();
    ASSERT_NE(open.page, nullptr);
    const HWND box = control(open, VXLX_IDC_TPM);
    // Announced before the click, because the page shows its message while it handles the click
    // and would otherwise wait for an answer.
    driver_.expect_box(u"TPM protection will not be enabled until the next time your machine is "
                       u"restarted.",
                       IDOK);
    driver_.click(box);
    EXPECT_TRUE(manager().tpm_policy);
    driver_.expect_box([](const ui::test::BoxRequest& box) {
        return box.text.starts_with(u"Unchecking this option removes the TPM protection");
    }, IDOK);
    driver_.click(box);
    EXPECT_FALSE(manager().tpm_policy);
    std::vector<std::string> writes;
    for (const auto& call : manager().calls)
        if (call.name == "write_tpm_policy") writes.push_back(call.arguments);
    // One write for each click, in click order. The count matters as much as the values: a second
    // write of the same policy would fail here.
    EXPECT_EQ(writes, (std::vector<std::string>{"0x1", "0x0"}));
    page_test::close_page(driver_, open);
}

// Runs both directions, since the page restores the box to the opposite of what was clicked and
// one direction alone could pass by chance.
TEST_F(EncryptionPage, robust_AFailedTpmPolicyWriteIsShownAndPutsTheBoxBack) {
    constexpr WORD IDD_ERROR = 3910;
    constexpr int IDC_ERROR_CODE = 4045;
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "unchecking" : "checking");
        manager().tpm_policy = enabled;
        manager().fail("write_tpm_policy", 0xE0050016);
        auto open = this->open();
        ASSERT_NE(open.page, nullptr);
        const HWND box = control(open, VXLX_IDC_TPM);
        // The box must start out equal to the policy; otherwise finding it "put back" at the end
        // would prove nothing.
        ASSERT_EQ(driver_.checked(box), enabled);
        // Posted: the error dialog runs inside the click's handling.
        driver_.post(box, BM_CLICK);
        // Waited for, since a posted click returns before the page has handled it.
        const HWND error = driver_.wait_for_window(IDD_ERROR);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(driver_.text(driver_.control(error, IDC_ERROR_CODE)), u"0xe0050016");
        driver_.click(driver_.control(error, IDOK));
        EXPECT_EQ(driver_.checked(box), enabled);
        EXPECT_EQ(manager().tpm_policy, enabled);
        EXPECT_TRUE(driver_.boxes().empty()) << "no message of a policy that was not written";
        page_test::close_page(driver_, open);
        // Ends the failure so that it does not outlast its round.
        manager().fail("write_tpm_policy", 0);
    }
}

// Filters the recorded calls and returns copies, so a result stays usable after the records are
// cleared.
std::vector<ui::test::RecordedCall> processes_started(UiDriver& driver) {
    std::vector<ui::test::RecordedCall> started;
    for (auto& call : driver.calls())
        if (call.function == "CreateProcessW") started.push_back(call);
    return started;
}

// One page serves all cases: the folder is read from the registry at each click, so a value
// written between clicks takes effect without reopening.
TEST_F(EncryptionPage, SetupStartsTheHostConsole) {
    auto open = this->open();
    ASSERT_NE(open.page, nullptr);
    const HWND setup = control(open, VXLX_IDC_SETUP);
    // No key: nothing is started.
    driver_.click(setup);
    EXPECT_TRUE(processes_started(driver_).empty());

    // The blank in the folder makes this case depend on the quotes around the program path.
    const std::u16string folder = u"C:\\Program Files\\Orbisent";
    const struct {
        const char* name;
        // REG_SZ data is stored as given, so whether the text ends in a terminator is decided
        // here, case by case.
        std::u16string value;  // the data written, terminator included when wanted
        bool starts;
    } cases[] = {
        {"a folder", folder + u'\0', true},
        {"no terminator", folder, false},
        {"260 characters", std::u16string(260, u'f') + u'\0', true},
        {"261 characters", std::u16string(261, u'f') + u'\0', false},
        {"a quote in the folder", std::u16string(u"C:\\x\" -evil") + u'\0', false},
        {"empty", std::u16string(1, u'\0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the process started by an earlier case; without this the count of one below would
        // be wrong from the second starting case on.
        ui::test::clear_records();
        // The size is in bytes, two for each character: 260 characters and a terminator are 261 *
        // 2 = 522.
        write_machine_value(OBGW_APPLICATIONS_KEY, OBGW_BIN_DIR_VALUE, REG_SZ, c.value.data(),
                            static_cast<DWORD>(c.value.size() * sizeof(WCHAR)));
        driver_.click(setup);
        const auto started = processes_started(driver_);
        if (!c.starts) {
            EXPECT_TRUE(started.empty());
            continue;
        }
        ASSERT_EQ(started.size(), 1u);
        // Going through c_str() cuts the value at its terminator, which would otherwise end up in
        // the middle of the expected path.
        const std::u16string dir(c.value.c_str());
        const std::u16string program = dir + u"\\ObAdminConsole.exe";
        // Arguments 0 and 1 are the first two parameters of CreateProcessW: the bare program path,
        // then the command line with the path in quotes.
        EXPECT_EQ(std::get<std::u16string>(started[0].arguments[0]), program);
        EXPECT_EQ(std::get<std::u16string>(started[0].arguments[1]),
                  u"\"" + program + u"\" {DAAB1737-052D-467C-A25A-49D5D207AB08}:2");
    }
    page_test::close_page(driver_, open);
}

}  // namespace
