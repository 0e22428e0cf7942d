// The drive lists of a machine on the in-process kernel: a USB stick (disk 2,
// G:) beside the fixed F:, a removable letter whose medium is out, volumes
// labelled as the machine's tools and its recovery partition; the removable
// list also over a scripted driver that fails or answers oddly.

#include <gtest/gtest.h>

#include "disk/driver_interface_fake.h"
#include "drive_list_rows_test.h"
#include "drive_lists.h"
#include "support/fake_client_manager.h"
#include "fat_tools.h"
#include "support/host_double.h"
#include "machine/drive_table.h"
#include "support/disk_machine_fixture.h"
#include "ui_recording_double.h"
#include "vaultrix/driver_layouts.h"

namespace {

// These numbers tie a disk to its letter: the tests pass the same one to attach_disk and to
// publish. The expected labels follow them too, DISK2 for G: and DISK5 for J:.
constexpr ULONG kUsbDisk = 2;      // G:
constexpr ULONG kToolsDisk = 3;    // H:, labelled OS_TOOLS
constexpr ULONG kRecoveryDisk = 4; // I:
constexpr ULONG kPlainDisk = 5;    // J:
// Every attached partition: 128,961 sectors of FAT32.
constexpr char16_t kSize[] = u"61.98 MB";
// Repeated here because the styles in drive_lists.cpp sit in an unnamed namespace; a change there
// has to be made here as well.
constexpr DWORD kListStyles = LVS_EX_CHECKBOXES | LVS_EX_LABELTIP | LVS_EX_INFOTIP;

using Rows = std::vector<DriveListRow>;

// Starts with F: fixed, G: on the USB stick and R: without a medium. Tests add disks and letters,
// fill a list on the UI thread and compare it as plain values.
class console_drive_lists_kernel : public DiskMachineFixture {
protected:
    void SetUp() override {
        DiskMachineFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so it is checked
        // before a disk is attached.
        if (HasFatalFailure()) return;
        attach_disk(kUsbDisk, partition_first, {}, BusTypeUsb);
        ui_double::reset();
        // The letters as the kernel host publishes them; R: is a card
        // reader slot without a card.
        publish({{'F', {disk, 1, false, true}},
                 {'G', {kUsbDisk, 1, true, true}},
                 {'R', {9, 1, true, false}}});
    }

    // Lays the new letters over those already published, so a later call keeps F:, G: and R:; a
    // letter given again replaces its entry.
    void publish(const machine::DriveTable& letters) {
        machine::DriveTable drives = machine::current_drives();
        for (const auto& [letter, entry] : letters) drives[letter] = entry;
        std::string error;
        ASSERT_TRUE(machine::publish_drives(*machine().machine(), drives, error)) << error;
    }

    // Attaches a FAT32 disk whose volume carries `label`.
    void attach_labelled(ULONG number, const std::string& label) {
        attach_disk(number, partition_first);
        if (HasFatalFailure()) return;
        const std::uint64_t count = disk_sectors - partition_first - 2048;
        std::string log;
        ASSERT_TRUE(test_support::format_fat(disk_image(number), partition_first, count,
                                             {32, 1, label, 0x1234ABCDu + number}, &log))
            << log;
    }

    // The rows are copied while the list exists, since with_drive_list destroys the window before
    // the result gets here.
    DriveListView removable_list(VXLX_driver_device& device) {
        return with_drive_list(driver_, [&](CListCtrl& list) {
            VXLX_fill_removable_list(list, host_, device);
            return drive_list_view(list);
        });
    }

    static DriveListRow removable_row(char16_t letter, const char16_t* type, std::u16string name) {
        return {std::u16string{letter, u':', u'\\'}, kSize, type, name, letter, false, 0};
    }

    UiDriver driver_;
    HostDouble host_;
};

// G: meets both passes: the driver reports it on the USB bus and Windows has it as a removable
// drive. A single row shows that the first pass marked it as seen. The last two widths are (400 -
// 135) / 2 = 132.
TEST_F(console_drive_lists_kernel, RemovableListShowsTheUsbStickOnce) {
    const std::vector<DriveListColumn> columns = {{u"Drive", 50, LVCFMT_LEFT},
                                                  {u"Size", 80, LVCFMT_RIGHT},
                                                  {u"Volume Type", 132, LVCFMT_LEFT},
                                                  {u"Volume Name", 132, LVCFMT_LEFT}};
    for (int fill = 1; fill <= 2; ++fill) {
        SCOPED_TRACE(fill);
        const DriveListView view = removable_list(device());
        EXPECT_EQ(view.rows, (Rows{removable_row(u'G', u"USB Drive", u"DISK2")}));
        EXPECT_EQ(view.columns, columns);
        EXPECT_EQ(view.extended_styles, kListStyles);
    }
    EXPECT_TRUE(host_.displayed_errors().empty());
}

TEST_F(console_drive_lists_kernel, RemovableListOverAFailingOrOddDriver) {
    using Reply = ScriptedDriverDevice::Reply;
    namespace disks = VXDRV_layout::get_disks;
    namespace partitions = VXDRV_layout::get_partitions;
    // A full run takes three replies: the disk list, the partition count, then the entry itself. A
    // case that stops earlier scripts fewer.
    const Reply one_disk{0, {{disks::count, u32(1)}, {disks::numbers, u32(kUsbDisk)}}};
    const Reply one_partition{0, {{partitions::count, u32(1)}}};
    // The entry carries its letter at offset 16 and its bus at 33. The bus is the USB one, so it
    // is the letter alone that keeps the driver pass from listing the partition.
    auto entry = [&](std::uint8_t letter) {
        return Reply{0, {{partitions::entries + 16, u8(letter)}, {partitions::entries + 33, u8(4)}}};
    };
    struct Case {
        const char* name;
        bool open_fails;
        std::vector<Reply> replies;
        std::vector<DWORD> errors;
    };
    // The driver's own status is expected back unchanged as the displayed code; a failed open and
    // a failed request show codes of their own.
    const Reply refused{0xE002000B, {}};
    const Case cases[] = {
        {"no driver", true, {}, {0xE0020018}},
        {"the disks refused", false, {refused}, {0xE002000B}},
        {"the partition query refused", false, {one_disk, refused}, {0xE002000B}},
        {"the partition request fails", false, {one_disk, {0, {}, true}}, {0xE0020017}},
        {"no partitions", false, {one_disk, {0, {{partitions::count, u32(0)}}}}, {}},
        {"a partition without a letter", false, {one_disk, one_partition, entry(0)}, {}},
        {"a partition letter out of range", false, {one_disk, one_partition, entry('!')}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDriverDevice device;
        device.open_fails = c.open_fails;
        device.replies.insert(device.replies.end(), c.replies.begin(), c.replies.end());
        // host_ keeps the errors of earlier cases, so the count is taken before the fill and the
        // errors after it are compared.
        const std::size_t shown = host_.displayed_errors().size();
        // The driver did not claim G:, so it shows as the removable drive it is.
        EXPECT_EQ(removable_list(device).rows,
                  (Rows{removable_row(u'G', u"Removable Media", u"DISK2")}));
        const std::vector<DWORD> errors = host_.displayed_errors();
        EXPECT_EQ(std::vector<DWORD>(errors.begin() + long(shown), errors.end()), c.errors);
    }
}

// Of seven entries F: and J: remain. C: cannot be read, G: is flagged removable, H: goes by its
// label, I: by the recovery letter, and one entry has no letter. J: follows that one to show that
// the scan goes on past it.
TEST_F(console_drive_lists_kernel, VolumeListLeavesOutRemovableRecoveryAndToolVolumes) {
    attach_labelled(kToolsDisk, "OS_TOOLS");
    attach_disk(kRecoveryDisk, partition_first);
    attach_disk(kPlainDisk, partition_first);
    // The ASSERTs inside the attach helpers leave just the helper, so the test stops itself here.
    ASSERT_FALSE(HasFatalFailure());
    publish({{'H', {kToolsDisk, 1, false, true}},
             {'I', {kRecoveryDisk, 1, false, true}},
             {'J', {kPlainDisk, 1, false, true}}});
    FakeClientManager manager;
    manager.recovery_letter = 'I';
    const std::pair<BYTE, BYTE> entries[] = {
        {'C', VXLX_DRIVE_BOOT},  // no volume this machine can read
        {'F', 0}, {'G', VXLX_DRIVE_REMOVABLE}, {'H', 0}, {'I', 0}, {0, 0}, {'J', 0}};
    for (const auto& [letter, flags] : entries)
        manager.drive_list.entries[manager.drive_list.count++] = {letter, 0, 0, flags};

    struct Seen {
        DriveListView view;
        int images = 0;
    };
    // Declared outside the bodies so that it outlives both lists that use it.
    CImageList images;
    const Seen seen = with_drive_list(driver_, [&](CListCtrl& list) {
        // Filled twice on one list: rows, columns or icons left from the first fill would show up
        // as duplicates.
        VXLX_fill_volume_list(manager, list, images);
        VXLX_fill_volume_list(manager, list, images);
        return Seen{drive_list_view(list), ImageList_GetImageCount(images)};
    });
    // The fourth text is empty because this list has three columns.
    EXPECT_EQ(seen.view.rows, (Rows{{u"F:", kSize, u"DISK1", u"", 'F', true, 0},
                                    {u"J:", kSize, u"DISK5", u"", 'J', true, 0}}));
    EXPECT_EQ(seen.view.columns, (std::vector<DriveListColumn>{{u"Drive", 50, LVCFMT_LEFT},
                                                               {u"Size", 80, LVCFMT_RIGHT},
                                                               {u"Volume Name", 265, LVCFMT_LEFT}}));
    EXPECT_EQ(seen.view.extended_styles, kListStyles);
    EXPECT_EQ(seen.view.normal_images, images.GetSafeHandle());
    EXPECT_EQ(seen.images, 1);

    manager.fail("get_drive_list", 0xE0050013);
    const auto failed = with_drive_list(driver_, [&](CListCtrl& list) {
        // A row to be removed: a count of 0 afterwards shows that the list is emptied before the
        // query throws.
        list.InsertItem(0, u"old");
        // The throw becomes a code on the UI thread, so the body can still read the row count and
        // return both.
        const std::uint32_t code = VXLX_run_boundary([&] { VXLX_fill_volume_list(manager, list, images); });
        return std::pair{code, list.GetItemCount()};
    });
    EXPECT_EQ(failed, (std::pair<std::uint32_t, int>{0xE0050013, 0}));
}

}  // namespace
