// The Change Encryption dialog, opened from the Encryption page: its rows
// and checks from the tables, the recovery partition rule, the letters it
// writes, and its reading and writing errors shown through the client host.

#include "crypt_disks_dialog.h"

#include <gtest/gtest.h>

#include <optional>

#include "encryption_page.h"
#include "page_test_host.h"

namespace {

using page_test::PageTest;

// Works the dialog through the Encryption page's button and window messages, with a fake client
// manager behind it. SetUp opens the page; the cases prepare the fake's tables, open the dialog,
// and compare its list rows or the letters the fake holds afterwards. In the error cases the
// client host's error dialog has to be closed first, since the code that showed it waits for that.
constexpr WORD IDD_ERROR = 3910;
constexpr int IDC_ERROR_CODE = 4045;

// One list row as the window shows it. The defaulted comparison lets whole lists be compared at
// once, and the output operator makes a mismatch readable.
struct Row {
    std::u16string drive;
    std::u16string state;
    bool checked;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << std::string(row.drive.begin(), row.drive.end()) << " "
               << std::string(row.state.begin(), row.state.end()) << (row.checked ? " [x]" : " [ ]");
}

class CryptDisksDialog : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        hosted_ = {VXLX_PAGE_ENCRYPTION, context()};
        page_.emplace(page_test::open_page(driver_, hosted_));
        ASSERT_NE(page_->page, nullptr);
    }
    // Google Test runs this even after a failed SetUp, when page_ may still be empty. The page
    // closes before the base takes its own set-up down.
    void TearDown() override {
        if (page_) page_test::close_page(driver_, *page_);
        PageTest::TearDown();
    }

    // Clicks Change Encryption; the dialog's window.
    HWND open_dialog() {
        // Posted, not sent: the click handler runs the modal dialog and returns only when it ends,
        // so a sent click would block the test.
        driver_.post(driver_.control(page_->page, VXLX_IDC_CHANGE_ENCRYPTION), BM_CLICK);
        return driver_.wait_for_window(static_cast<WORD>(VXLX_IDD_CRYPT_DISKS));
    }
    std::vector<Row> rows(HWND dialog) {
        const HWND list = driver_.control(dialog, VXLX_IDC_CRYPT_DISK_LIST);
        std::vector<Row> rows;
        const int count = static_cast<int>(driver_.send(list, LVM_GETITEMCOUNT));
        for (int i = 0; i < count; ++i) {
            const auto state = driver_.send(list, LVM_GETITEMSTATE, static_cast<WPARAM>(i),
                                            LVIS_STATEIMAGEMASK);
            // The check box is the state image index in bits 12 to 15: 1 is unchecked, 2 is
            // checked, so 0x2000 >> 12 gives 2.
            rows.push_back({page_test::item_text(driver_, list, i, 1),
                            page_test::item_text(driver_, list, i, 2), (state >> 12) == 2});
        }
        return rows;
    }
    // The fake's crypt letter table as "C2 D2".
    std::string letters() {
        std::string text;
        for (const VXLX_crypt_letter& entry : manager().crypt_letters) {
            // Empty slots are passed over, so gaps in the table do not show in the text.
            if (!entry.drive_letter) continue;
            const DWORD mode = entry.crypt_mode;
            text += (text.empty() ? "" : " ") + std::string(1, char(entry.drive_letter)) +
                    std::to_string(mode);
        }
        return text;
    }
    // Waits for the error dialog, reads its code and closes it.
    std::u16string dismiss_error() {
        const HWND error = driver_.wait_for_window(IDD_ERROR);
        // With no error dialog the empty text fails the caller's comparison, and no click goes to
        // a missing window.
        if (!error) return {};
        const std::u16string code = driver_.text(driver_.control(error, IDC_ERROR_CODE));
        driver_.click(driver_.control(error, IDOK));
        return code;
    }

    page_test::HostedPage hosted_;
    std::optional<page_test::OpenPage> page_;
};

TEST_F(CryptDisksDialog, RowsFromTheTablesAndTheRecoveryPartitionRule) {
    const struct {
        const char* name;
        DWORD r_mode;
        std::uint8_t r_state;  // 0: none
        std::vector<Row> expected;
    } cases[] = {
        {"R neither targeted nor converted: left out", 0, 0,
         {{u"C:", u"Encrypting", true}, {u"D:", u"Decrypting", false}}},
        {"R targeted", 2, 0,
         {{u"C:", u"Encrypting", true}, {u"D:", u"Decrypting", false}, {u"R:", u"Ready", true}}},
        {"R partly encrypted, no longer targeted", 0, page_test::state_partly | ('R' - 'A'),
         {{u"C:", u"Encrypting", true}, {u"D:", u"Decrypting", false},
          {u"R:", u"Decrypting", false}}},
        {"R fully encrypted, not targeted: left out", 0, page_test::state_encrypted | ('R' - 'A'),
         {{u"C:", u"Encrypting", true}, {u"D:", u"Decrypting", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An entry with mode 0 stays in the table but does not target R. When R is fully encrypted
        // it is therefore neither targeted nor busy and gets no row, while the partly encrypted
        // state makes it busy and brings the row back.
        manager().crypt_letters[1] = {'R', c.r_mode};
        // Each state byte joins the state bits with the drive's index from A: C is 2, D is 3, R is
        // 17. C is targeted but clear, so it reads Encrypting; D is encrypted but not targeted, so
        // it reads Decrypting.
        set_drive_states({static_cast<std::uint8_t>(page_test::state_clear | ('C' - 'A')),
                          static_cast<std::uint8_t>(page_test::state_encrypted | ('D' - 'A')),
                          c.r_state});
        const HWND dialog = open_dialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(rows(dialog), c.expected);
        driver_.cancel(dialog);
        EXPECT_FALSE(IsWindow(dialog));
    }
    EXPECT_FALSE(manager().called("set_crypt_letters"));
}

TEST_F(CryptDisksDialog, OkWritesTheCheckedRowsInRowOrder) {
    manager().crypt_letters[0] = {'C', 0};
    // Any mode but none counts as targeted and the case of the letter is ignored, so the D: row
    // starts checked.
    manager().crypt_letters[1] = {'d', 1};  // lower case, first tenth
    const HWND dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(rows(dialog), (std::vector<Row>{{u"C:", u"Ready", false}, {u"D:", u"Ready", true}}));
    driver_.check_item(driver_.control(dialog, VXLX_IDC_CRYPT_DISK_LIST), 0, true);
    driver_.press_button(dialog, IDOK);
    EXPECT_FALSE(IsWindow(dialog));
    // A checked row is written anew from its own letter with the whole-partition mode, so d with
    // mode 1 comes back as D2.
    EXPECT_EQ(letters(), "C2 D2");

    // Nothing checked: an empty table (every drive to decrypt).
    const HWND again = open_dialog();
    ASSERT_NE(again, nullptr);
    for (int row : {0, 1}) driver_.check_item(driver_.control(again, VXLX_IDC_CRYPT_DISK_LIST), row, false);
    driver_.press_button(again, IDOK);
    EXPECT_EQ(letters(), "");
}

TEST_F(CryptDisksDialog, robust_OkKeepsTheEntryOfATargetedDriveItCouldNotList) {
    // F: is fixed and targeted, but no volume answers for it just now.
    manager().drive_list.entries[manager().drive_list.count++] = {'F', 0, 4, 0};
    manager().crypt_letters[1] = {'f', 2};
    const HWND dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(rows(dialog), (std::vector<Row>{{u"C:", u"Ready", true}, {u"D:", u"Ready", false}}));
    driver_.check_item(driver_.control(dialog, VXLX_IDC_CRYPT_DISK_LIST), 1, true);
    driver_.press_button(dialog, IDOK);
    // F had no row, so its entry follows the checked rows unchanged, in lower case.
    EXPECT_EQ(letters(), "C2 D2 f2");
}

TEST_F(CryptDisksDialog, AReadingErrorIsShownAndCancels) {
    manager().fail("get_crypt_letters", 0xE0050013);
    // Does not wait for the dialog window as open_dialog does: the read fails while the dialog is
    // being set up, and the error dialog is the one to wait for.
    driver_.post(driver_.control(page_->page, VXLX_IDC_CHANGE_ENCRYPTION), BM_CLICK);
    EXPECT_EQ(dismiss_error(), u"0xe0050013");
    driver_.wait_all_idle();
    // Cancelled: no Change Encryption window is left.
    for (HWND window : ui::test::windows_of_thread(page_->run.thread_id()))
        EXPECT_NE(ui::test::template_id(window), VXLX_IDD_CRYPT_DISKS);
    EXPECT_FALSE(manager().called("set_crypt_letters"));
}

TEST_F(CryptDisksDialog, AWritingErrorIsShownAndTheDialogCloses) {
    manager().fail("set_crypt_letters", 0xE0050016);
    const HWND dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    // Posted because the OK handler does not return until the error dialog is closed.
    driver_.post(driver_.control(dialog, IDOK), BM_CLICK);
    EXPECT_EQ(dismiss_error(), u"0xe0050016");
    driver_.wait_all_idle();
    // The failed write does not keep the dialog open.
    EXPECT_FALSE(IsWindow(dialog));
}

}  // namespace
