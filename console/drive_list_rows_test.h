#pragma once
// For the drive list tests: a report-mode list view made on a UI thread of
// the test driver, and its rows, columns and image list as plain values.

#include <string>
#include <vector>

#include "mfc/controls.h"
#include "ui/common_controls.h"
#include "ui/windows.h"
#include "ui_driver.h"

struct DriveListRow {
    std::u16string drive, size, third, fourth;  // column texts
    DWORD_PTR letter = 0;
    bool checked = false;
    int image = 0;
    bool operator==(const DriveListRow&) const = default;
};

struct DriveListColumn {
    std::u16string heading;
    int width = 0;
    int format = 0;
    bool operator==(const DriveListColumn&) const = default;
};

struct DriveListView {
    std::vector<DriveListRow> rows;
    std::vector<DriveListColumn> columns;
    DWORD extended_styles = 0;
    HIMAGELIST normal_images = nullptr;
};

// The list's state as a test compares it.
inline DriveListView drive_list_view(const CListCtrl& list) {
    DriveListView view;
    for (int column = 0;; ++column) {
        WCHAR heading[64] = {};
        LVCOLUMNW c{};
        c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        c.pszText = heading;
        c.cchTextMax = 64;
        if (!list.SendMessage(LVM_GETCOLUMNW, column, reinterpret_cast<LPARAM>(&c))) break;
        view.columns.push_back({heading, c.cx, c.fmt});
    }
    for (int row = 0; row < list.GetItemCount(); ++row) {
        LVITEMW item{};
        item.mask = LVIF_IMAGE;
        item.iItem = row;
        list.GetItem(&item);
        view.rows.push_back({list.GetItemText(row, 0), list.GetItemText(row, 1),
                             list.GetItemText(row, 2), list.GetItemText(row, 3),
                             list.GetItemData(row), list.GetCheck(row) != FALSE, item.iImage});
    }
    view.extended_styles = list.GetExtendedStyle();
    view.normal_images = list.GetImageList(LVSIL_NORMAL);
    return view;
}

// Runs `body(list)` on a UI thread over a fresh 400-pixel-wide report list
// and returns what it returned.
template <class Body>
auto with_drive_list(UiDriver& driver, Body body) {
    return driver.run([&] {
        const HWND window = CreateWindowExW(0, WC_LISTVIEWW, u"", WS_POPUP | LVS_REPORT, 0, 0, 400,
                                            200, nullptr, nullptr, nullptr, nullptr);
        CListCtrl list;
        list.Attach(window);
        auto result = body(list);
        list.Detach();
        DestroyWindow(window);
        return result;
    });
}
