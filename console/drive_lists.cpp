// The removable and volume drive lists, their size texts and the drive
// letters text of their check boxes.

#include "drive_lists.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "console_strings.h"
#include "drive_state.h"
#include "fixed_volumes.h"
#include "mfc/controls.h"
#include "mfc/module_state.h"
#include "ui/gdi.h"
#include "vxlx/client_manager_ops.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/pipe_records.h"
#include "win32/format.h"
#include "win32/resources.h"
#include "win32/text.h"
#include "win32/volumes.h"

namespace {

// The driver's bus code of a partition on a USB disk.
constexpr std::uint8_t usb_bus_code = 4;
// The check box style has to be on before rows are checked: VXLX_checked_letters and
// VXLX_check_letters work through those boxes.
constexpr DWORD list_styles = LVS_EX_CHECKBOXES | LVS_EX_LABELTIP | LVS_EX_INFOTIP;
// The Drive and Size columns; the rest of the client width goes to the others.
constexpr int drive_width = 50, size_width = 80, fixed_widths = 135;
constexpr DWORD drive_strings_room = 1024;
// Volume names: up to 256 characters on a removable medium.
constexpr DWORD removable_name_room = 256 + 1;

// Folds to upper case and answers 0 for what is no letter from A to Z: 'g' gives 'G', '!' gives 0.
// The callers that build a root test for 0 first.
WCHAR upper_letter(WCHAR letter) {
    const WCHAR upper = win32::to_upper(letter);
    return upper >= u'A' && upper <= u'Z' ? upper : 0;
}

// The trailing backslash is what the volume functions expect of a root. It is also the form of the
// logical drive strings, so roots from both sources compare equal.
std::u16string root_of(WCHAR letter) { return {letter, u':', u'\\'}; }

struct Column {
    UINT heading;  // string id
    int width;
    int format;
};

// Empties the list (rows and columns) and gives it `columns`.
void rebuild(CListCtrl& list, std::span<const Column> columns) {
    list.DeleteAllItems();
    // Column 0 is deleted until that fails, because the remaining columns move down by one after a
    // deletion.
    while (list.DeleteColumn(0)) {
    }
    list.SetExtendedStyle(list_styles);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Column& c = columns[i];
        list.InsertColumn(static_cast<int>(i), VXLX_console_string(c.heading).c_str(), c.format,
                          c.width);
    }
}

int client_width(const CListCtrl& list) {
    RECT client{};
    list.GetClientRect(&client);
    return client.right - client.left;
}

// The first partition of every filtered disk: its root counts as seen, and
// on the USB bus it is listed. Throws what the driver threw.
void add_usb_partitions(CListCtrl& list, VXLX_driver_device& device, std::u16string& seen) {
    VXLX_driver_interface driver(device);
    std::array<DWORD, VXDRV_MAX_DISKS> disks{};
    const DWORD count = driver.get_disks(disks);
    for (DWORD i = 0; i < count; ++i) {
        VXDRV_partition_entry first{};
        // The span holds one entry, so a disk's later partitions are not asked for; their letters
        // stay out of `seen` and can still be listed by add_removable_drives.
        if (driver.get_partitions(disks[i], std::span(&first, 1)) == 0) continue;
        const WCHAR letter = upper_letter(first.drive_letter);
        if (letter == 0) continue;
        // Noted before the bus is looked at: a filtered disk on another bus is kept out of the
        // second pass too, even where Windows calls its drive removable. `seen` grows by whole
        // roots, such as "G:\E:\".
        seen += root_of(letter);
        if (first.bus == usb_bus_code) VXLX_add_removable_row(list, letter, VXLX_REMOVABLE_KIND_USB);
    }
}

void add_removable_drives(CListCtrl& list, std::u16string_view seen) {
    std::array<WCHAR, drive_strings_room> strings{};
    // With too small a buffer the call returns the room it needs, which is more than 1024, so the
    // length is capped to stay inside the array. On failure it returns 0 and the view is empty.
    const DWORD length = GetLogicalDriveStringsW(drive_strings_room, strings.data());
    const std::u16string_view written(strings.data(), std::min(length, drive_strings_room));
    for (const std::u16string& root : VXLX_drive_roots(written)) {
        if (GetDriveTypeW(root.c_str()) == DRIVE_REMOVABLE && seen.find(root) == seen.npos)
            VXLX_add_removable_row(list, root[0], VXLX_REMOVABLE_KIND_OTHER);
    }
}

}  // namespace

void VXLX_fill_removable_list(CListCtrl& list, VXLX_host& reporter, VXLX_driver_device& device) {
    // On a 400-pixel client area this is (400 - 135) / 2 = 132. The fixed part counts 5 pixels
    // more than the Drive and Size columns take.
    const int rest = (client_width(list) - fixed_widths) / 2;
    const Column columns[] = {{VXLX_IDS_COLUMN_DRIVE, drive_width, LVCFMT_LEFT},
                              {VXLX_IDS_COLUMN_SIZE, size_width, LVCFMT_RIGHT},
                              {VXLX_IDS_COLUMN_VOLUME_TYPE, rest, LVCFMT_LEFT},
                              {VXLX_IDS_COLUMN_VOLUME_NAME, rest, LVCFMT_LEFT}};
    rebuild(list, columns);
    // Lives outside the boundary, so roots gathered before a throw still count and a stick already
    // listed does not come twice.
    std::u16string seen;
    if (const std::uint32_t code = VXLX_run_boundary([&] { add_usb_partitions(list, device, seen); }))
        reporter.display_error(code);
    add_removable_drives(list, seen);
}

void VXLX_add_removable_row(CListCtrl& list, WCHAR drive_letter, int kind) {
    const WCHAR letter = upper_letter(drive_letter);
    if (letter == 0) return;
    const std::u16string root = root_of(letter);
    std::array<WCHAR, removable_name_room> name{};
    std::array<WCHAR, removable_name_room> file_system{};
    // Queried before the row is inserted, so a slot without a medium leaves no half-filled row.
    if (!GetVolumeInformationW(root.c_str(), name.data(), removable_name_room, nullptr, nullptr,
                               nullptr, file_system.data(), removable_name_room))
        return;
    const std::u16string size = VXLX_size_text(letter);
    // An unknown size wins over `kind`: a USB stick whose size query fails reads "Empty drive".
    const UINT type = size.empty()                        ? VXLX_IDS_EMPTY_DRIVE
                      : kind == VXLX_REMOVABLE_KIND_USB ? VXLX_IDS_USB_DRIVE
                                                        : VXLX_IDS_REMOVABLE_MEDIA;
    const int row = list.InsertItem(list.GetItemCount(), root.c_str());
    if (row < 0) return;
    list.SetItemText(row, 1, size.c_str());
    list.SetItemText(row, 2, VXLX_console_string(type).c_str());
    list.SetItemText(row, 3, name.data());
    list.SetItemData(row, letter);
}

void VXLX_fill_volume_list(vxlx::ClientManagerOps& manager, CListCtrl& list, CImageList& images) {
    // Destroyed first so that a second fill does not add a further icon; the icon added below is
    // then index 0 again, the image the rows are given.
    images.DeleteImageList();
    images.Create(16, 16, ILC_COLOR32 | ILC_MASK, 3, 3);
    images.Add(LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(VXLX_IDI_VOLUME)));
    const Column columns[] = {{VXLX_IDS_COLUMN_DRIVE, drive_width, LVCFMT_LEFT},
                              {VXLX_IDS_COLUMN_SIZE, size_width, LVCFMT_RIGHT},
                              {VXLX_IDS_COLUMN_VOLUME_NAME, client_width(list) - fixed_widths,
                               LVCFMT_LEFT}};
    rebuild(list, columns);
    list.SetImageList(&images, LVSIL_NORMAL);

    VXLX_drive_list drives{};
    manager.get_drive_list(drives);
    // Brought to upper case for the comparison below; an answer that is no letter becomes 0.
    const WCHAR recovery = upper_letter(manager.get_recovery_partition(nullptr));
    for (const VXLX_fixed_volume& volume : VXLX_readable_fixed_volumes(drives)) {
        if (volume.letter == recovery || VXLX_is_recovery_volume(volume.label)) continue;
        const std::u16string text{volume.letter, u':'};
        const int row = list.InsertItem(list.GetItemCount(), text.c_str(), 0);
        if (row < 0) continue;
        list.SetCheck(row, TRUE);
        list.SetItemData(row, volume.letter);
        list.SetItemText(row, 1, VXLX_size_text(volume.letter).c_str());
        list.SetItemText(row, 2, volume.label.c_str());
    }
}

std::u16string VXLX_size_text(WCHAR drive_letter) {
    const WCHAR letter = upper_letter(drive_letter);
    ULARGE_INTEGER total{};
    if (letter == 0 || !GetDiskFreeSpaceExW(root_of(letter).c_str(), nullptr, &total, nullptr))
        return {};
    return VXLX_format_size(total.QuadPart);
}

std::u16string VXLX_format_size(ULONGLONG total_bytes) {
    // At most 1500 reaches the cast, so 32 bits hold it, the width `%ld` has on Windows.
    if (total_bytes <= 1500)
        return win32::format_wide(u"%ld B", static_cast<std::int32_t>(total_bytes));
    // Each unit serves up to one and a half of the next.
    struct Unit {
        // Inclusive: 3 << 19 is 1,572,864 bytes, which still reads "1536.00 kB"; one byte more
        // reads "1.50 MB".
        ULONGLONG up_to;
        const WCHAR* format;
        ULONGLONG size;
    };
    static constexpr Unit units[] = {
        {3ULL << 19, u"%0.2f kB", 1ULL << 10},
        {3ULL << 29, u"%0.2f MB", 1ULL << 20},
        {3ULL << 39, u"%0.2f GB", 1ULL << 30},
        {~0ULL, u"%0.2f TB", 1ULL << 40},
    };
    // The last limit is the largest ULONGLONG, so the search finds a unit for any value and the
    // dereference is valid.
    const Unit& unit = *std::find_if(std::begin(units), std::end(units),
                                     [&](const Unit& u) { return total_bytes <= u.up_to; });
    return win32::format_wide(unit.format,
                              static_cast<double>(total_bytes) / static_cast<double>(unit.size));
}

std::vector<std::u16string> VXLX_drive_roots(std::u16string_view strings) {
    std::vector<std::u16string> roots;
    while (!strings.empty() && strings.front() != u'\0') {
        const std::size_t end = strings.find(u'\0');
        // The tail has no NUL and may be half a root: "C:\", NUL, "E:" yields "C:\" alone.
        if (end == strings.npos) break;
        roots.emplace_back(strings.substr(0, end));
        strings.remove_prefix(end + 1);
    }
    return roots;
}

std::u16string VXLX_checked_letters(const CListCtrl& list) {
    std::u16string letters;
    const int rows = list.GetItemCount();
    for (int row = 0; row < rows; ++row)
        if (list.GetCheck(row)) letters += static_cast<WCHAR>(list.GetItemData(row));
    return letters;
}

void VXLX_check_letters(CListCtrl& list, std::u16string_view letters) {
    std::u16string wanted;
    // The item data is not folded below; that works because the fills store upper-case letters.
    for (const WCHAR letter : letters) wanted += win32::to_upper(letter);
    const int rows = list.GetItemCount();
    for (int row = 0; row < rows; ++row) {
        const auto letter = static_cast<WCHAR>(list.GetItemData(row));
        // Set for both outcomes, so a row not wanted is unchecked. Letters without a row have no
        // effect: "GxE" over E, F and G checks E and G.
        list.SetCheck(row, wanted.find(letter) != wanted.npos);
    }
}
