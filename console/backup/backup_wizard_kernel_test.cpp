// The local recovery backup on an activated machine of the in-process
// kernel with a USB disk (G:) attached: the wizard run with the machine's
// own records through the test driver, the device page's choices, the file
// written, an earlier file, a write-protected or vanished medium, a medium
// without media, and a full one re-formatted on the format page.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/backup_ids.h"
#include "backup/recovery_wizard.h"
#include "client_host.h"
#include "format_progress_sink.h"
#include "support/activated_machine_fixture.h"
#include "support/platform_file_io.h"
#include "ui/common_controls.h"
#include "ui/device_change.h"
#include "ui/message_box.h"
#include "ui_driver.h"
#include "ui_recording_double.h"
#include "vxlx/recovery_file.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/volumes.h"

namespace {

// Runs the local backup wizard from its first page to its end against simulated disks and checks
// the file that lands on them. The fixture activates a machine and attaches the USB disk;
// start_wizard then fetches the machine's records and runs the wizard as a task of the UI driver,
// while the test steps through the pages. A message box has to be announced before the press that
// raises it. A test either collects the wizard's result itself or leaves the wizard open for
// TearDown to cancel.
constexpr ULONG kUsbDisk = 2;  // G:
constexpr WCHAR kUsb = u'G';
constexpr ULONG kSecondDisk = 3;  // H:
constexpr WCHAR kSecond = u'H';

using Result = std::pair<DWORD, DWORD>;  // run's code, recovery type

constexpr char16_t kWritten[] =
    u"Congratulations!!\nRecovery data written successfully to local drive.";
constexpr char16_t kNotWritten[] =
    u"Recovery data was not written,\nas a previous recovery file already exists \non the disk.";
constexpr char16_t kRenameQuestion[] =
    u"A recovery file has been found on this media.\n\nClicking OK will automatically rename "
    u"the file and create a new one.\nClick CANCEL to go back and select a different drive.";

std::u16string recovery_file(WCHAR letter) { return vxlx::recovery_file_path(letter); }

bool read_only(const std::u16string& path) {
    // A missing file gives INVALID_FILE_ATTRIBUTES, which has every bit set and would pass for
    // read-only without the first check.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

std::vector<std::uint8_t> data_of(VXLX_auth_data& record) {
    const auto* bytes = static_cast<const std::uint8_t*>(record.get_data());
    return {bytes, bytes + record.get_length()};
}

class console_backup_wizard_kernel : public ActivatedMachineFixture {
protected:
    void SetUp() override {
        ActivatedMachineFixture::SetUp();
        // A fatal assertion leaves only the function it stands in, so the set-up has to ask
        // whether an earlier step failed before it builds on it.
        if (HasFatalFailure()) return;
        client_ = make_client();
        activate(*client_);
        if (HasFatalFailure()) return;
        attach_disk(kUsbDisk, partition_first, {}, BusTypeUsb);
        // Drops the calls recorded while the machine was activated.
        ui_double::reset();
    }
    void TearDown() override {
        // The wizard has to end before the machine under it is taken down. A test that has
        // collected the result has emptied run_, and nothing is cancelled.
        if (run_) cancel();
        ActivatedMachineFixture::TearDown();
    }

    // The wizard in the local mode over the machine's records, on a UI
    // thread; its sheet.
    void start_wizard() {
        // Kept in members, because the wizard goes on using the records in its task after this
        // function has returned.
        client_->get_recovery_records(machine_record_, &recovery_record_);
        ASSERT_NE(machine_record_.get_length(), 0u);
        run_.emplace(driver_.start([this] {
            CRecoveryWizard wizard(&host_, CIronholdSession::mode_local);
            // A start value that makes a recovery type left unset by the wizard stand out in the
            // result.
            DWORD type = 0xFFFF;
            const DWORD code = wizard.run(nullptr, type, u"{guid}", 7, machine_record_,
                                          recovery_record_);
            return Result{code, type};
        }));
        sheet_ = driver_.wait_for_window(u"Recovery Registration");
        ASSERT_NE(sheet_, nullptr);
    }
    Result result() {
        // Waits until the wizard has ended. Emptying run_ then tells TearDown that none is open,
        // and lets a test start another.
        Result ended = run_->result();
        run_.reset();
        return ended;
    }
    void cancel() {
        driver_.cancel(sheet_);
        // 0xE0000000 is the code the wizard ends with when it is cancelled.
        EXPECT_EQ(result().first, 0xE0000000u);
    }

    // The active page is looked up at each call, since Next, Back and Finish change it; a kept
    // window handle would go stale.
    WORD page_id() { return driver_.active_page(sheet_).template_id; }
    HWND page() { return driver_.active_page(sheet_).window; }
    HWND item(int id) { return driver_.control(page(), id); }
    std::u16string text(int id) { return driver_.text(item(id)); }
    bool next_enabled() { return driver_.wizard_buttons(sheet_).next.enabled; }

    // The device list's row of `letter`, or -1.
    int row_of(WCHAR letter) {
        // A row is found by the drive letter in its item data and not by its position, which
        // shifts when a drive is added or removed.
        const HWND list = item(VXLX_IDC_DEVICE_LIST);
        const int rows = int(driver_.send(list, LVM_GETITEMCOUNT));
        for (int row = 0; row < rows; ++row) {
            LVITEMW wanted{};
            wanted.mask = LVIF_PARAM;
            wanted.iItem = row;
            driver_.send(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&wanted));
            if (WCHAR(wanted.lParam) == letter) return row;
        }
        return -1;
    }
    void check(WCHAR letter, bool checked = true) {
        const int row = row_of(letter);
        ASSERT_GE(row, 0) << driver_.snapshot(page());
        driver_.check_item(item(VXLX_IDC_DEVICE_LIST), row, checked);
    }
    bool checked(WCHAR letter) {
        const int row = row_of(letter);
        // The list view keeps the check box as a state image index in bits 12 to 15: 1 is
        // unchecked and 2 is checked, so a checked row gives 0x2000 >> 12 = 2.
        return row >= 0 && (driver_.send(item(VXLX_IDC_DEVICE_LIST), LVM_GETITEMSTATE, WPARAM(row),
                                         LVIS_STATEIMAGEMASK) >> 12) == 2;
    }
    // Drive `letter` chosen and Next pressed.
    void choose(WCHAR letter) {
        ASSERT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_DISK);
        check(letter);
        driver_.next(sheet_);
    }

    // Looks through everything recorded so far. Clear the records before the press in question, or
    // an earlier beep counts too.
    bool beeped() {
        const auto calls = driver_.calls();
        return std::any_of(calls.begin(), calls.end(), [](const ui::test::RecordedCall& call) {
            return call.function == "MessageBeep";
        });
    }
    // Waits (bounded in real time) until `done` holds, the UI idle each turn.
    bool wait_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + UiDriver::bound;
        while (!done() && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
            driver_.wait_all_idle();
        }
        // Asked once more after the loop, so a condition that comes true just as the time runs out
        // still counts.
        return done();
    }

    // Fills the drive to fewer than 16 KBytes free with one file.
    void fill(WCHAR letter) {
        const WCHAR root[] = {letter, u':', u'\\', 0};
        ULARGE_INTEGER free_bytes{}, total{}, total_free{};
        ASSERT_TRUE(GetDiskFreeSpaceExW(root, &free_bytes, &total, &total_free));
        // Leaves about 8 KBytes, well below the 16 KBytes the wizard asks for. The drive must have
        // more than 8192 bytes free, as the unsigned subtraction would wrap otherwise.
        const std::vector<std::uint8_t> bytes(total_free.QuadPart - 8192, 0x5A);
        ASSERT_TRUE(write_platform_file(std::u16string(root) + u"filler.bin", bytes));
        // Measured again, because the file system decides how much space the file really takes.
        ASSERT_TRUE(GetDiskFreeSpaceExW(root, &free_bytes, &total, &total_free));
        ASSERT_LT(total_free.QuadPart, 16384u);
    }

    void expect_written_file(WCHAR letter) {
        const std::vector<std::uint8_t> file = read_platform_file(recovery_file(letter));
        ASSERT_EQ(file.size(), 636u);
        // The expected keys come from the base fixture and not from the records given to the
        // wizard, so a wrong record cannot confirm itself.
        const std::vector<std::uint8_t> machine_key = data_of(machine_key_);
        const std::vector<std::uint8_t> recovery_key = data_of(recovery_key_);
        // An empty key would make the comparisons below succeed without comparing anything.
        ASSERT_FALSE(machine_key.empty());
        ASSERT_FALSE(recovery_key.empty());
        // The driver's disk key and the stored recovery key, at their places
        // in the two record images.
        EXPECT_TRUE(std::equal(machine_key.begin(), machine_key.end(), file.begin() + 52));
        EXPECT_TRUE(std::equal(recovery_key.begin(), recovery_key.end(), file.begin() + 232));
        EXPECT_TRUE(read_only(recovery_file(letter)));
    }

    // The wizard's task uses the host, the driver and both records. It is declared after them, so
    // it is destroyed first.
    std::unique_ptr<VXLX_client_manager> client_;
    CVxLxKrdClientHost host_{nullptr};
    UiDriver driver_;
    VXLX_auth_data machine_record_, recovery_record_;
    std::optional<UiTask<Result>> run_;
    HWND sheet_ = nullptr;
};

TEST_F(console_backup_wizard_kernel, TheLocalBackupWritesBothKeysToTheUsbDisk) {
    start_wizard();
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_DISK);
    const UiDriver::WizardButtons first = driver_.wizard_buttons(sheet_);
    EXPECT_FALSE(first.back.enabled);
    // Next stays disabled until a drive is checked, and there is no page to go back to.
    EXPECT_FALSE(first.next.enabled);
    EXPECT_TRUE(first.help.enabled);
    choose(kUsb);
    // The drive is usable: the prompt pages pass, the last page shows.
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_FINISH);
    const UiDriver::WizardButtons last = driver_.wizard_buttons(sheet_);
    EXPECT_TRUE(last.back.enabled);
    EXPECT_TRUE(last.finish.enabled);
    driver_.expect_box(kWritten, IDOK);
    driver_.finish(sheet_);
    EXPECT_EQ(result(), (Result{0, CIronholdSession::result_file_written}));
    expect_written_file(kUsb);
}

TEST_F(console_backup_wizard_kernel, AnEarlierRecoveryFileIsKeptOnlyWhenTheUserAgrees) {
    // Content and length both differ from a real recovery file of 636 bytes, so it is plain below
    // which of the two files is which.
    const std::vector<std::uint8_t> earlier(100, 0xEE);
    ASSERT_TRUE(write_platform_file(recovery_file(kUsb), earlier));
    start_wizard();
    choose(kUsb);

    // Cancel on the question: told, back on the device page, nothing changed.
    driver_.expect_box(kRenameQuestion, IDCANCEL);
    // Two boxes follow from one press of Finish: the question, then the notice that nothing was
    // written.
    driver_.expect_box(kNotWritten, IDOK);
    driver_.finish(sheet_);
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_DISK);
    EXPECT_TRUE(checked(kUsb));
    EXPECT_EQ(read_platform_file(recovery_file(kUsb)), earlier);
    // Size 0 stands for a file that is not there: the earlier file must not have been renamed yet.
    EXPECT_EQ(platform_file_size(recovery_file(kUsb) + u".001"), 0u);

    // OK: the earlier file becomes .001 and the new one is written.
    driver_.next(sheet_);
    ASSERT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_FINISH);
    driver_.expect_box(kRenameQuestion, IDOK);
    driver_.expect_box(kWritten, IDOK);
    driver_.finish(sheet_);
    EXPECT_EQ(result(), (Result{0, CIronholdSession::result_file_written}));
    EXPECT_EQ(read_platform_file(recovery_file(kUsb) + u".001"), earlier);
    expect_written_file(kUsb);
}

TEST_F(console_backup_wizard_kernel, AMediumThatCannotBeWrittenIsToldAndTheDevicePageComesBack) {
    struct Case {
        const char* name;
        bool read_only;     // a write-protected disk
        bool removed;       // the disk pulled after Next
        DWORD system_code;  // what the description was asked for (0: not checked)
    };
    // The first medium refuses the write, the second is gone by then. Only the first has a
    // definite system code to check, so the second has 0.
    const Case cases[] = {
        {"write-protected", true, false, 19},
        {"removed between Next and Finish", false, true, 0},
    };
    // Each case gets a disk of its own, so nothing the case before has done to its disk carries
    // over.
    ULONG number = kSecondDisk;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attach_disk(number, partition_first, {}, BusTypeUsb, 64 * 2048, c.read_only);
        // The letter follows from the disk number: 3 gives H and 4 gives I.
        const WCHAR letter = WCHAR(u'E' + number);
        ui_double::reset();
        // Gives the description a known text, which the box below must show word for word.
        // Scripted after the reset, so that the script is still in place when the wizard asks.
        ui_double::script("VXUI_get_error_description", {0, u"The medium cannot take the file.", {}});
        start_wizard();
        choose(letter);
        // Even the write-protected disk gets this far: the failure shows only when Finish tries to
        // write.
        ASSERT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_FINISH);
        if (c.removed) {
            ASSERT_EQ(bus().remove_disk(number, machine::Removal::orderly), STATUS_SUCCESS);
        }
        driver_.expect_box(u"The medium cannot take the file.", IDOK);
        driver_.finish(sheet_);
        EXPECT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_DISK);
        // The mask picks the icon out of the box's type, leaving out the bits for its buttons.
        EXPECT_EQ(driver_.boxes().back().type & 0xF0, UINT(MB_ICONERROR));
        if (c.system_code) {
            // The description asked for last must be that of the system's own error, which shows
            // that the real cause reaches the text.
            const auto calls = ui_double::calls();
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back().arguments.at(0), ui_double::UiArgument(std::uint64_t(c.system_code)));
        }
        EXPECT_EQ(platform_file_size(recovery_file(letter)), 0u);
        // Returning to the device page leaves the wizard open, and the next case starts one of its
        // own.
        cancel();
        ++number;
    }
}

TEST_F(console_backup_wizard_kernel, TheDevicePageKeepsOneCheckedDriveThatIsStillThere) {
    attach_disk(kSecondDisk, partition_first, {}, BusTypeUsb);
    start_wizard();
    check(kUsb);
    EXPECT_TRUE(next_enabled());
    // A second check takes the place of the first.
    check(kSecond);
    EXPECT_FALSE(checked(kUsb));
    EXPECT_TRUE(checked(kSecond));
    EXPECT_TRUE(next_enabled());
    // Taking the check away from the only checked drive must disable Next again.
    check(kSecond, false);
    EXPECT_FALSE(next_enabled());

    // Refresh keeps a drive that is still listed.
    check(kUsb);
    driver_.click(item(VXLX_IDC_REFRESH_DRIVES));
    EXPECT_TRUE(checked(kUsb));
    EXPECT_TRUE(next_enabled());

    // A drive that goes leaves the list when the system says so.
    ASSERT_EQ(bus().remove_disk(kUsbDisk, machine::Removal::orderly), STATUS_SUCCESS);
    // The message names drives by a bit mask with A as bit 0, so G is bit 6, or 0x40.
    driver_.device_change(DBT_DEVICEREMOVECOMPLETE, 1u << (kUsb - u'A'));
    EXPECT_EQ(row_of(kUsb), -1);
    EXPECT_NE(row_of(kSecond), -1);
    // The checked drive has left the list, and the check does not pass to the one that remains.
    EXPECT_FALSE(next_enabled());
}

TEST_F(console_backup_wizard_kernel, ADriveWithoutMediumShowsTheInsertPage) {
    start_wizard();
    check(kUsb);
    // No device change is announced, so the list still shows the checked drive and Next is what
    // discovers the missing medium.
    ASSERT_EQ(bus().remove_disk(kUsbDisk, machine::Removal::orderly), STATUS_SUCCESS);
    driver_.next(sheet_);
    ASSERT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_PROMPT);
    EXPECT_EQ(text(VXLX_IDC_PROMPT_TEXT),
              u"Please insert media into drive G. Recovery information will be copied to the "
              u"root of this media. Ensure media is not write protected.");
    EXPECT_EQ(text(VXLX_IDC_WIZ_STATUS_TEXT), u"No media present.");
    // Still no medium: a beep, and the page stays.
    ui::test::clear_records();
    driver_.next(sheet_);
    EXPECT_TRUE(beeped());
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_PROMPT);
    driver_.back(sheet_);
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_DISK);
}

TEST_F(console_backup_wizard_kernel, AFullMediumIsReformattedOnTheFormatPage) {
    // A small disk: the system formatter's size.
    attach_disk(kSecondDisk, partition_first, {}, BusTypeUsb, 16 * 2048);
    // Filled before the wizard starts, so the drive is already short of space when Next examines
    // it.
    fill(kSecond);
    start_wizard();
    choose(kSecond);
    ASSERT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_PROMPT_SIZE);
    EXPECT_NE(text(VXLX_IDC_PROMPT_TEXT).find(u"Space Required: 16 KBytes. Space available: "),
              std::u16string::npos);
    EXPECT_EQ(text(VXLX_IDC_REFORMAT), u"Re-format media in drive H.");
    // Still too full without the check: a beep, and the page stays.
    ui::test::clear_records();
    // Pressed on purpose without choosing the re-format, so the page has to refuse and stay.
    driver_.next(sheet_);
    EXPECT_TRUE(beeped());
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_PROMPT_SIZE);

    driver_.check(item(VXLX_IDC_REFORMAT));
    driver_.next(sheet_);
    ASSERT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_PROMPT_FORMAT);
    EXPECT_NE(text(VXLX_IDC_PROMPT_TEXT).find(u"The media in drive H is either unformatted"),
              std::u16string::npos);
    EXPECT_EQ(text(VXLX_IDC_WIZ_STATUS_TEXT), u"Current media format: FAT");

    // The format's writes wait at a gate; meanwhile the wizard cannot be left.
    const int gate = bus().disk(kSecondDisk)->faults().add_gate(
        [](const machine::DiskRequest& r) { return r.op == machine::DiskOp::write; });
    driver_.next(sheet_);
    const UiDriver::WizardButtons held = driver_.wizard_buttons(sheet_);
    EXPECT_FALSE(held.back.enabled);
    EXPECT_FALSE(held.next.enabled);
    // Cancel must be answered with this box and the sheet must stay, as the window check below
    // confirms.
    driver_.expect_box(u"Unable to cancel while format is in progress.", IDOK);
    driver_.cancel(sheet_);
    ASSERT_FALSE(driver_.boxes().empty());
    EXPECT_EQ(driver_.boxes().back().type & 0xF0, UINT(MB_ICONERROR));
    EXPECT_TRUE(IsWindow(sheet_));

    // Until the gate opens the format cannot end, so waiting for the completed text any earlier
    // would only run out of time.
    EXPECT_TRUE(bus().disk(kSecondDisk)->release_gate(gate));
    EXPECT_TRUE(wait_until([&] { return text(VXLX_IDC_WIZ_STATUS_TEXT) == u"Disk formatting completed."; }))
        << driver_.snapshot(page());
    const std::u16string volume = text(VXLX_IDC_PROMPT_TEXT);
    // Searching backwards from position 0 finds the text only at the very start, so this tests how
    // the prompt begins.
    EXPECT_EQ(volume.rfind(u"Volume Name: ", 0), 0u) << std::string(volume.begin(), volume.end());
    EXPECT_NE(volume.find(u"\nFile Format: FAT"), std::u16string::npos);
    EXPECT_TRUE(next_enabled());
    driver_.next(sheet_);
    ASSERT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_FINISH);
    driver_.expect_box(kWritten, IDOK);
    driver_.finish(sheet_);
    EXPECT_EQ(result(), (Result{0, CIronholdSession::result_file_written}));
    expect_written_file(kSecond);
    // The file that filled the disk is gone, so the medium was really formatted and not just
    // reported so.
    EXPECT_EQ(platform_file_size(u"H:\\filler.bin"), 0u);
}

TEST_F(console_backup_wizard_kernel, AFormattedVolumeThatCannotBeReadIsAFailedFormat) {
    attach_disk(kSecondDisk, partition_first, {}, BusTypeUsb, 16 * 2048);
    fill(kSecond);
    start_wizard();
    choose(kSecond);
    driver_.check(item(VXLX_IDC_REFORMAT));
    driver_.next(sheet_);
    ASSERT_EQ(page_id(), VXLX_IDD_WIZ_LOCAL_PROMPT_FORMAT);
    // The volume has to be gone before the page hears that the format is done, because reading it
    // is the page's next step.
    ASSERT_EQ(bus().remove_disk(kSecondDisk, machine::Removal::orderly), STATUS_SUCCESS);
    // Stands in for the end of a format that never ran. The page takes it as done, fails to read
    // the volume and shows VXLX_ERROR_FORMATTED_VOLUME_UNREADABLE, which is 0xe080001b.
    driver_.post(page(), WM_FORMAT_DONE, 1, 0);
    EXPECT_EQ(text(VXLX_IDC_WIZ_STATUS_TEXT), u"ERROR: Disk format failure 0xe080001b");
    EXPECT_NE(text(VXLX_IDC_PROMPT_TEXT).find(u"The media in drive H has not been formatted"),
              std::u16string::npos);
    // Unlike during a format, both buttons work again after the failure, so the user is not stuck
    // on the page. The wizard is left open, and TearDown cancels it.
    const UiDriver::WizardButtons buttons = driver_.wizard_buttons(sheet_);
    EXPECT_TRUE(buttons.back.enabled);
    EXPECT_TRUE(buttons.next.enabled);
}

}  // namespace
