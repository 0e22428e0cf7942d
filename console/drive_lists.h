#pragma once
// The two drive lists of the console's pages: the removable devices a
// recovery file may go to, and the fixed volumes a user may encrypt. Both
// are report-mode list views with check boxes whose rows carry the drive
// letter as item data; a text of drive letters ("EF") stands for the
// checked rows. Fills show what they can: a drive whose volume cannot be
// read is left out, a size that cannot be read is empty. All of it runs on
// the thread of the list's window.

#include <string>
#include <string_view>
#include <vector>

#include "disk/driver_interface.h"
#include "win32/types.h"

class CImageList;
class CListCtrl;
class VXLX_host;
namespace vxlx {
class ClientManagerOps;
}

// Kinds of a removable row.
inline constexpr int VXLX_REMOVABLE_KIND_OTHER = 0;  // "Removable Media"
inline constexpr int VXLX_REMOVABLE_KIND_USB = 4;    // "USB Drive"

// Column headings and type texts.
inline constexpr UINT VXLX_IDS_COLUMN_VOLUME_NAME = 3013;   // "Volume Name"
inline constexpr UINT VXLX_IDS_COLUMN_SIZE = 3014;          // "Size"
inline constexpr UINT VXLX_IDS_COLUMN_DRIVE = 3118;         // "Drive"
inline constexpr UINT VXLX_IDS_REMOVABLE_MEDIA = 57422;     // "Removable Media"
inline constexpr UINT VXLX_IDS_USB_DRIVE = 57423;           // "USB Drive"
inline constexpr UINT VXLX_IDS_COLUMN_VOLUME_TYPE = 57424;  // "Volume Type"
inline constexpr UINT VXLX_IDS_EMPTY_DRIVE = 57426;         // "Empty drive"
// The icon of every row of the volume list.
inline constexpr UINT VXLX_IDI_VOLUME = 11002;

// Rebuilds `list` (rows, the four columns Drive, Size, Volume Type, Volume
// Name, extended styles) with the removable devices: the first partition of
// every disk the driver filters that sits on the USB bus, then every other
// removable logical drive. A driver or partition query failure goes to
// `reporter.display_error` (once) and the logical drives are still listed;
// nothing is thrown. `device` is where the driver is asked (tests give a
// scripted one).
void VXLX_fill_removable_list(CListCtrl& list, VXLX_host& reporter,
                              VXLX_driver_device& device = VXLX_platform_driver_device());

// Appends the row of `drive_letter` (either case) to the removable list:
// "E:\", size text, type text (`kind` VXLX_REMOVABLE_KIND_USB: "USB Drive",
// else "Removable Media"; "Empty drive" when the size is unknown), volume
// name; item data the upper-case letter, unchecked. A drive whose volume
// information cannot be read (no medium, no known file system) gets no row.
void VXLX_add_removable_row(CListCtrl& list, WCHAR drive_letter, int kind);

// Rebuilds `list` (rows, the three columns Drive, Size, Volume Name,
// extended styles, `images` made anew with icon 11002 and set as the list's
// normal image list) with the volumes a user may encrypt: every entry of the
// client manager's drive list that is not removable, whose volume can be
// read, that is not the recovery partition and whose label is no recovery
// or tool volume (VXLX_is_recovery_volume). Rows "C:" with image 0,
// checked. A failure of the client manager's drive list or recovery
// partition query is thrown (VXLX_error) after the list was emptied; the
// caller shows it. `images` must outlive the list's use of it.
void VXLX_fill_volume_list(vxlx::ClientManagerOps& manager, CListCtrl& list, CImageList& images);

// The total size of the volume on `drive_letter` as the lists show it
// ("1400 B", "1.50 MB", ...); empty when the free space query fails.
std::u16string VXLX_size_text(WCHAR drive_letter);
// The same text for a size in bytes.
std::u16string VXLX_format_size(ULONGLONG total_bytes);

// The roots of a logical drive strings buffer (C:\ NUL E:\ NUL ... NUL NUL)
// up to its empty root; a root the view ends inside is left out, so a
// buffer the drive strings overflowed is cut at its last whole root.
std::vector<std::u16string> VXLX_drive_roots(std::u16string_view strings);

// The item data (drive letters) of the checked rows, in row order.
std::u16string VXLX_checked_letters(const CListCtrl& list);
// Checks exactly the rows whose letter occurs in `letters` (compared upper
// case) and unchecks all others.
void VXLX_check_letters(CListCtrl& list, std::u16string_view letters);
