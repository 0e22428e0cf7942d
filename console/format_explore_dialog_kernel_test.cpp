// The "Recovery Disk Error" dialog through the test driver, formatting the
// USB disk G: of the in-process kernel: its two texts, the buttons held while
// the worker runs (a disk gate keeps the format waiting), the refused
// Cancel, the end by done or by error, and Explore.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "client_host.h"
#include "format_codes.h"
#include "format_explore_dialog.h"
#include "support/disk_machine_fixture.h"
#include "ui/common_controls.h"
#include "ui/message_box.h"
#include "ui_driver.h"
#include "ui_recording_double.h"
#include "win32/files.h"
#include "win32/handles.h"

namespace {

constexpr ULONG kUsbDisk = 2;  // letter G:

class console_format_dialog : public DiskMachineFixture {
protected:
    // A fatal failure in the base set-up only returns from that function, so it is checked here
    // before a disk is attached to a machine that may not be ready.
    void SetUp() override {
        DiskMachineFixture::SetUp();
        if (HasFatalFailure()) return;
        attach_disk(kUsbDisk, 63, {}, BusTypeUsb);
        ui_double::reset();
    }

    // The four states compare as one value, in the order OK, Cancel, Format, Explore.
    struct Buttons {
        bool ok, cancel, format, explore;
        bool operator==(const Buttons&) const = default;
    };
    Buttons buttons(HWND dialog) {
        return {IsWindowEnabled(driver_.control(dialog, IDOK)) != FALSE,
                IsWindowEnabled(driver_.control(dialog, IDCANCEL)) != FALSE,
                IsWindowEnabled(driver_.control(dialog, VXLX_IDC_FORMAT_DRIVE)) != FALSE,
                IsWindowEnabled(driver_.control(dialog, VXLX_IDC_EXPLORE_DRIVE)) != FALSE};
    }
    bool progress_shown(HWND dialog) {
        return IsWindowVisible(driver_.control(dialog, VXLX_IDC_FORMAT_PROGRESS)) != FALSE;
    }
    std::u16string text(HWND dialog) { return driver_.text(driver_.control(dialog, VXLX_IDC_FORMAT_TEXT)); }

    UiDriver driver_;
    CVxLxKrdClientHost host_{nullptr};
};

TEST_F(console_format_dialog, TextsNameTheDriveAndItsRoom) {
    struct Case { bool too_full; DWORD low, high; const char16_t* text; };
    // 5 * 1024 + 1000 is 6120 bytes, which must be cut down to 5 KBytes. The last case sets only
    // the high half: 1 there means 4294967296 bytes, or 4194304 KBytes, which shows that both
    // halves are joined.
    const Case cases[] = {
        {false, 0, 0,
         u"The media in drive G is either unformatted, or contains an unsupported format. Click "
         u"Format Drive to reformat this media (all data will be lost) or click Cancel to select "
         u"a different drive."},
        {true, 5 * 1024 + 1000, 0,
         u"The media in drive G is too full to accommodate recovery information. Select Explore "
         u"Drive to delete some files, Format Drive to re-format the media or Cancel to choose a "
         u"different drive.\nSpace Required: 16 KBytes. Space available: 5 KBytes."},
        {true, 0, 1, u"Space available: 4194304 KBytes."},
    };
    for (const Case& c : cases) {
        // DoModal returns only when the dialog ends, so it runs through the driver while this body
        // works the controls. The lambda borrows the case, which stays alive because the result is
        // awaited in the same pass.
        auto run = driver_.start([&] {
            CFormatExplore dialog(c.too_full, 'G', c.low, c.high, nullptr, &host_);
            return dialog.DoModal();
        });
        const HWND dialog = driver_.wait_for_window(VXLX_IDD_FORMAT_EXPLORE);
        EXPECT_EQ(driver_.text(dialog), u"Recovery Disk Error");
        // A search instead of a comparison, because the last case gives only the end of its text.
        EXPECT_NE(text(dialog).find(c.text), std::u16string::npos) << driver_.snapshot(dialog);
        EXPECT_FALSE(progress_shown(dialog));
        EXPECT_EQ(buttons(dialog), (Buttons{true, true, true, true}));
        driver_.click(driver_.control(dialog, IDCANCEL));
        EXPECT_EQ(run.result(), IDCANCEL);
    }
}

TEST_F(console_format_dialog, FormatHoldsTheButtonsUntilDone) {
    // Every write of the format waits at the gate until the test lets it go.
    const int gate = bus().disk(kUsbDisk)->faults().add_gate(
        [](const machine::DiskRequest& r) { return r.op == machine::DiskOp::write; });
    // The gate is set before the dialog exists, so the first write already waits. The worker
    // therefore stays in progress for as long as the checks below need.
    auto run = driver_.start([&] {
        CFormatExplore dialog(false, 'G', 0, 0, nullptr, &host_);
        return dialog.DoModal();
    });
    const HWND dialog = driver_.wait_for_window(VXLX_IDD_FORMAT_EXPLORE);
    driver_.click(driver_.control(dialog, VXLX_IDC_FORMAT_DRIVE));
    // These states come from OnFormat itself, which sets them before it starts the worker, so no
    // progress message has to arrive first.
    EXPECT_EQ(text(dialog), u"Formatting, please wait.");
    EXPECT_EQ(buttons(dialog), (Buttons{false, false, false, false}));
    EXPECT_TRUE(progress_shown(dialog));

    // Closing the window is refused while the worker runs (Cancel is disabled).
    driver_.expect_box(u"Unable to cancel while format is in progress.", IDOK);
    // The box is announced before the close is posted, because OnClose does not return until the
    // box is answered.
    driver_.post(dialog, WM_CLOSE);
    EXPECT_EQ(driver_.boxes().size(), 1u);
    if (!driver_.boxes().empty()) {
        // The mask picks the icon bits out of the box type; the mask 0xF further down picks the
        // button bits.
        EXPECT_EQ(driver_.boxes()[0].type & 0xF0, UINT(MB_ICONERROR));
    }
    EXPECT_TRUE(IsWindow(dialog));

    // Announced before the gate opens, since the done message may follow at any time after the
    // release.
    driver_.expect_box(u"Disk formatting completed.", IDOK);
    EXPECT_TRUE(bus().disk(kUsbDisk)->release_gate(gate));
    // The dialog ends with IDOK although nobody clicks OK: the done handler closes it.
    EXPECT_EQ(run.result(), IDOK);
    EXPECT_EQ(driver_.boxes().back().type & 0xF, UINT(MB_OK));
}

TEST_F(console_format_dialog, FailedFormatShowsTheDescriptionAndCode) {
    // Opened without sharing and kept open to the end of the test, so the format cannot lock the
    // volume and fails before it writes anything.
    const HANDLE open_file = CreateFileW(u"G:\\notes.txt", GENERIC_READ | GENERIC_WRITE, 0,
                                         nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(open_file, INVALID_HANDLE_VALUE);
    // The scripted answer supplies the description that the dialog places in front of the code.
    ui_double::script("VXUI_get_error_description", {0, u"Files are open on the drive", {}});
    auto run = driver_.start([&] {
        CFormatExplore dialog(true, 'G', 0, 0, nullptr, &host_);
        return dialog.DoModal();
    });
    const HWND dialog = driver_.wait_for_window(VXLX_IDD_FORMAT_EXPLORE);
    driver_.click(driver_.control(dialog, VXLX_IDC_FORMAT_DRIVE));
    const std::u16string failed = u"Formatting failed: Files are open on the drive (E0810002).";
    // The worker's report arrives on its own; wait for it, bounded.
    const auto until = std::chrono::steady_clock::now() + UiDriver::bound;
    // Left when the text appears or the time runs out. The check after the loop tells the two
    // apart, so a missing report fails the test instead of hanging it.
    while (text(dialog) != failed && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        driver_.wait_all_idle();
    }
    EXPECT_EQ(text(dialog), failed);
    EXPECT_FALSE(progress_shown(dialog));
    // The error handler has enabled everything again, including Format for another try.
    EXPECT_EQ(buttons(dialog), (Buttons{true, true, true, true}));

    // Explore opens the drive's root and keeps the dialog.
    driver_.click(driver_.control(dialog, VXLX_IDC_EXPLORE_DRIVE));
    bool explored = false;
    // One and the same call must carry both the explore verb and the root of G:, so two unrelated
    // calls cannot satisfy the check together.
    for (const ui::test::RecordedCall& call : driver_.calls())
        explored |= call.function == "ShellExecuteW" &&
                    std::find(call.arguments.begin(), call.arguments.end(),
                              ui::test::Argument(std::u16string(u"explore"))) != call.arguments.end() &&
                    std::find(call.arguments.begin(), call.arguments.end(),
                              ui::test::Argument(std::u16string(u"G:\\"))) != call.arguments.end();
    EXPECT_TRUE(explored);
    EXPECT_TRUE(IsWindow(dialog));
    // Cancel is accepted now because the failed worker no longer counts as running; during a
    // format the same command would be refused.
    driver_.click(driver_.control(dialog, IDCANCEL));
    EXPECT_EQ(run.result(), IDCANCEL);
    CloseHandle(open_file);
}

}  // namespace
