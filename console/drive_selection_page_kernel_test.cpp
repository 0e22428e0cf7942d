// The drive-selection page over the in-process kernel: fixed C: and E:
// (FAT16) to encrypt, and the USB disk G: (FAT32) the driver reports as the
// recovery device. The page tests G: for real and moves the earlier
// recovery file on it aside before it stores the choice in DOPT.

#include <gtest/gtest.h>

#include "client_host.h"
#include "console_strings.h"
#include "drive_selection_page.h"
#include "fake_obgw_host.h"
#include "plugin_classes.h"
#include "recovery_backup.h"
#include "support/disk_manager_fixture.h"
#include "support/fake_client_manager.h"
#include "support/platform_file_io.h"
#include "ui/common_controls.h"
#include "ui_driver.h"
#include "ui_recording_double.h"
#include "vxlx/recovery_file.h"
#include "win32/file_names.h"

namespace {

// Drives the drive-selection page through the plug-in's own wizard class while the device and the
// recovery file live in the in-process kernel, so neither the drive test nor the file move is
// scripted. The fixture attaches a USB disk, lists two fixed drives in the client manager, and
// swaps in a page factory. The test then writes a file on G:, opens the wizard, checks the device
// and reads the results back from the volume and the registry.
constexpr ULONG usb_disk = 2;  // letter G:

// The factory is a plain function that receives only a context, so the fixture hands its host and
// manager over through these two pointers. Neither pointer owns its object.
CVxLxKrdClientHost* page_host = nullptr;
FakeClientManager* page_manager = nullptr;

// Ignores the context it is given and builds one from the fixture's host and manager.
std::unique_ptr<VXLX_console_page> kernel_page(const VXLX_page_context&) {
    return std::make_unique<CVxLxKrdTab5>(VXLX_page_context{page_host, page_manager, nullptr, false});
}

class DriveSelectionKernel : public DiskManagerFixture {
protected:
    void SetUp() override {
        DiskManagerFixture::SetUp();
        // A fatal failure in the base SetUp returns only from that call, so it has to be checked
        // here before a disk is attached.
        if (HasFatalFailure()) return;
        attach_disk(usb_disk, partition_first, {}, BusTypeUsb);
        ui_double::reset();
        manager_.activation_state = 0;
        manager_.drive_list.count = 2;
        manager_.drive_list.entries[0] = {'C', 0, 1, 0};
        manager_.drive_list.entries[1] = {'E', 0, 3, 0};
        page_host = &host_;
        page_manager = &manager_;
        factory_ = VXLX_set_page_factory(VXLX_PAGE_SETUP_WIZARD, kernel_page);
    }
    void TearDown() override {
        VXLX_set_page_factory(VXLX_PAGE_SETUP_WIZARD, factory_);
        DiskManagerFixture::TearDown();
    }

    UiDriver driver_;
    CVxLxKrdClientHost host_{nullptr};
    FakeClientManager manager_;
    VXLX_page_factory factory_ = nullptr;
};

TEST_F(DriveSelectionKernel, ChoosingTheUsbDiskKeepsItsEarlierRecoveryFileAndStoresTheChoice) {
    const std::u16string file = vxlx::recovery_file_path(u'G');
    const std::vector<std::uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    // The file must exist before the device is checked, because checking it is what triggers the
    // move.
    ASSERT_TRUE(write_platform_file(file, earlier));

    com::ComPtr<IOBGWPropertyPages> wizard;
    ASSERT_EQ(com::create_instance<CVxLxKrdIOBGWWizInterface>(
                  nullptr, nullptr, IID_IOBGWPropertyPages, reinterpret_cast<void**>(wizard.put())),
              S_OK);
    obgw_fake::PageSite site;
    ASSERT_EQ(wizard->AddPages(&site), S_OK);
    const std::vector<HPROPSHEETPAGE> pages = site.taken_pages();
    auto run = driver_.start([pages] { return obgw_fake::show_sheet(pages, u"Setup", true); });
    const HWND sheet = driver_.wait_for_window(u"Setup");
    ASSERT_NE(sheet, nullptr);
    const HWND page = driver_.active_page(sheet).window;
    const HWND devices = driver_.control(page, VXLX_IDC_DEVICE_LIST);
    const std::string listed = driver_.snapshot(page);
    EXPECT_NE(listed.find("\"G:\\\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("USB Drive"), std::string::npos) << listed;
    // G: is the sole row, which is why row 0 can be checked below.
    ASSERT_EQ(driver_.send(devices, LVM_GETITEMCOUNT), 1);

    // The answer is queued first, since the box comes up while the check is still being handled.
    driver_.expect_box(VXLX_console_string(VXLX_IDS_RECOVERY_FILE_FOUND), IDOK);
    driver_.check_item(devices, 0);
    EXPECT_TRUE(driver_.wizard_buttons(sheet).next.enabled);

    // Together these two lines prove a move and not a copy: the bytes are under the new name and
    // the old name is gone.
    EXPECT_EQ(read_platform_file(file + u".001"), earlier);
    EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
    const std::optional<std::u16string> stored = VXLX_read_options_text();
    ASSERT_TRUE(stored);
    VXLX_wizard_serializer options;
    options.deserialize(stored->c_str());
    EXPECT_EQ(options.get_recovery_drive(), u'G');
    EXPECT_EQ(options.get_drives(), u"CE");

    driver_.cancel(sheet);
    EXPECT_EQ(run.result(), IDCANCEL);
}

}  // namespace
