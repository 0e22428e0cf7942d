// The list controls through the driver: list views (insertion, sorting,
// data, images, check boxes, selection and their notifications, column
// widths), combo boxes, list boxes and image lists, with their bounds.

#include <gtest/gtest.h>

#include "test_dialog.h"

namespace {

using uitest::command;
using uitest::control;
using uitest::TestDialog;

// Several expected log lines below spell list_id out as "notify 2001 ...", so a new value here has
// to be carried into those strings too.
constexpr WORD list_id = 2001, sorted_list_id = 2002;
constexpr WORD combo_id = 3001, editable_id = 3002, list_box_id = 3003;

// Builds the log line the dialog is expected to record for one LVN_ITEMCHANGED. It names list_id,
// so it suits the first list view and not the sorted one.
std::string changed(int item, UINT old_state, UINT new_state) {
    return "notify " + std::to_string(list_id) + " LVN_ITEMCHANGED " + std::to_string(item) + " " +
           uitest::hex(old_state) + " -> " + uitest::hex(new_state);
}

// Sends one row and returns what the control answers: the row's index, or -1 when refused. The
// text is taken by value because pszText needs a writable pointer, and the copy outlives the send.
// The mask leaves out LVIF_STATE, so rows made here start with whatever state the control gives
// them.
LRESULT insert(UiDriver& driver, HWND list, int at, std::u16string text, LPARAM data = 0,
               int image = 0) {
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_IMAGE;
    item.iItem = at;
    item.pszText = text.data();
    item.lParam = data;
    item.iImage = image;
    return driver.send(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

// Reads a text through a buffer of 64 units. The buffer starts zeroed and the message's result is
// ignored, so a row that does not exist reads as an empty string.
std::u16string item_text(UiDriver& driver, HWND list, int index, int sub_item = 0) {
    WCHAR text[64] = {};
    LVITEMW item{};
    item.iSubItem = sub_item;
    item.pszText = text;
    item.cchTextMax = static_cast<int>(std::size(text));
    driver.send(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
    return text;
}

// Only the first list is single-selection; the second has the ascending sort style, so the
// position asked for at insertion does not decide where a row lands there.
ui::DialogTemplate lists() {
    return uitest::dialog(
        u"Lists", {control(list_id, u"SysListView32", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS),
                   control(sorted_list_id, u"SysListView32", LVS_REPORT | LVS_SORTASCENDING)});
}

TEST(ListView, RowsInsertAtTopOrEndAndKeepTextsDataAndImages) {
    UiDriver driver;
    TestDialog dialog(driver, lists());
    const HWND list = dialog.item(list_id);
    // The second insert at 0 pushes "B" down to row 1, and 99 is cut to the row count of 2, so the
    // order becomes A, B, C. A negative position is refused instead of being cut to 0.
    EXPECT_EQ(insert(driver, list, 0, u"B", 'B', 2), 0);
    EXPECT_EQ(insert(driver, list, 0, u"A", 'A'), 0);   // 0: the top
    EXPECT_EQ(insert(driver, list, 99, u"C", 'C'), 2);  // past the end: the end
    EXPECT_EQ(insert(driver, list, -1, u"D"), -1);
    // The row travels in wParam, so iItem can stay 0 here. Row 1 holds one text so far and has to
    // grow a second one for sub-item 1.
    LVITEMW sub{};
    sub.iSubItem = 1;
    std::u16string size = u"10 GB";
    sub.pszText = size.data();
    EXPECT_TRUE(driver.send(list, LVM_SETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&sub)));
    EXPECT_EQ(item_text(driver, list, 0), u"A");
    EXPECT_EQ(item_text(driver, list, 1), u"B");
    EXPECT_EQ(item_text(driver, list, 1, 1), u"10 GB");
    EXPECT_EQ(item_text(driver, list, 2), u"C");

    // The mask leaves out LVIF_TEXT, so the null pszText is not used. Row 1 is "B", which was
    // inserted at 0 with data 'B' and image 2 before "A" moved it down.
    LVITEMW read{};
    read.mask = LVIF_PARAM | LVIF_IMAGE;
    read.iItem = 1;
    ASSERT_TRUE(driver.send(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&read)));
    EXPECT_EQ(read.lParam, 'B');
    EXPECT_EQ(read.iImage, 2);

    // Indexes out of range change nothing.
    read.iItem = 3;
    // With rows 0 to 2 in place, 3 is the first index out of range, which pins the bound exactly.
    EXPECT_FALSE(driver.send(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&read)));
    EXPECT_EQ(item_text(driver, list, 7), u"");
    EXPECT_FALSE(driver.send(list, LVM_DELETEITEM, 3));
    EXPECT_EQ(driver.send(list, LVM_GETNEXTITEM, 5, LVNI_ALL), -1);
    // Deleting "A" moves the later rows up one, so "B" now answers at index 0 and two rows remain.
    EXPECT_TRUE(driver.send(list, LVM_DELETEITEM, 0));
    EXPECT_EQ(item_text(driver, list, 0), u"B");
    EXPECT_EQ(driver.send(list, LVM_GETITEMCOUNT), 2);
    EXPECT_TRUE(driver.send(list, LVM_DELETEALLITEMS));
    EXPECT_EQ(driver.send(list, LVM_GETITEMCOUNT), 0);

    // The sorted style orders by text in any letter case, wherever asked.
    const HWND sorted = dialog.item(sorted_list_id);
    // The requested positions 0, 0 and 9 are overruled by the order: "c" goes after "b" to 1, and
    // "A" goes before both to 0 although it was asked for last.
    EXPECT_EQ(insert(driver, sorted, 0, u"b"), 0);
    EXPECT_EQ(insert(driver, sorted, 0, u"c"), 1);
    EXPECT_EQ(insert(driver, sorted, 9, u"A"), 0);
    EXPECT_EQ(item_text(driver, sorted, 0) + item_text(driver, sorted, 1) +
                  item_text(driver, sorted, 2),
              u"Abc");
}

// The dialog's log is emptied by take() before and after each step, so each comparison sees just
// the notifications of the step before it.
TEST(ListView, ChecksAndSelectionTellOldAndNewStates) {
    UiDriver driver;
    TestDialog dialog(driver, lists());
    const HWND list = dialog.item(list_id);
    constexpr DWORD styles = LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP | LVS_EX_INFOTIP;
    // The style is set before the rows exist: a row inserted while check boxes are on starts with
    // state image 1, the unchecked box. wParam is the mask and lParam the values, so passing the
    // same bits twice turns exactly these on.
    driver.send(list, LVM_SETEXTENDEDLISTVIEWSTYLE, styles, styles);
    EXPECT_EQ(driver.send(list, LVM_GETEXTENDEDLISTVIEWSTYLE), static_cast<LRESULT>(styles));
    for (int i = 0; i < 3; ++i) insert(driver, list, i, u"row", 'C' + i);
    constexpr UINT unchecked = INDEXTOSTATEIMAGEMASK(1), checked = INDEXTOSTATEIMAGEMASK(2);
    EXPECT_EQ(driver.send(list, LVM_GETITEMSTATE, 1, LVIS_STATEIMAGEMASK), static_cast<LRESULT>(unchecked));
    dialog.take();

    // The state image sits in bits 12 to 15, so checking goes from 0x1000 to 0x2000. The row is
    // neither selected nor focused by it, and no click is logged.
    driver.check_item(list, 1);
    EXPECT_EQ(dialog.take(), std::vector<std::string>{changed(1, unchecked, checked)});
    EXPECT_EQ(driver.send(list, LVM_GETITEMSTATE, 1, LVIS_STATEIMAGEMASK), static_cast<LRESULT>(checked));
    driver.check_item(list, 1, false);
    EXPECT_EQ(dialog.take(), std::vector<std::string>{changed(1, checked, unchecked)});

    constexpr UINT chosen = LVIS_SELECTED | LVIS_FOCUSED;
    driver.select(list, 2);
    driver.select(list, 0);  // a single-selection list: row 2 gives both bits up
    // Row 2 goes 0x1000 -> 0x1003 and is clicked; then it drops back to 0x1000 before row 0 rises
    // to 0x1003. The loser is told before the winner, and the click comes after the state changes.
    const std::vector<std::string> selection = {
        changed(2, unchecked, unchecked | chosen), "notify 2001 NM_CLICK 2",
        changed(2, unchecked | chosen, unchecked), changed(0, unchecked, unchecked | chosen),
        "notify 2001 NM_CLICK 0"};
    EXPECT_EQ(dialog.take(), selection);
    EXPECT_EQ(driver.selected(list), 0);
    // The search begins after the given row, so the selected row 0 is not found when starting from
    // 0.
    EXPECT_EQ(driver.send(list, LVM_GETNEXTITEM, 0, LVNI_SELECTED), -1);
    driver.double_click(list, 1);
    EXPECT_EQ(dialog.take().back(), "notify 2001 NM_DBLCLK 1");

    // A program's state change is told too; a bad row changes nothing.
    LVITEMW state{};
    // Row 1 holds both bits after the double click. A mask of LVIS_SELECTED with state 0 clears
    // that bit alone: 0x1003 becomes 0x1001, so the focus and the check box stay as they were.
    state.state = 0;
    state.stateMask = LVIS_SELECTED;
    EXPECT_TRUE(driver.send(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&state)));
    EXPECT_EQ(dialog.take(), std::vector<std::string>{changed(1, unchecked | chosen, unchecked | LVIS_FOCUSED)});
    EXPECT_FALSE(driver.send(list, LVM_SETITEMSTATE, 9, reinterpret_cast<LPARAM>(&state)));
    // The rows are 0 to 2, so row 3 has no check box to click, and the log must stay empty after
    // both refusals.
    EXPECT_FALSE(ui::test::user_check_item(list, 3, true));
    EXPECT_TRUE(dialog.take().empty());
}

TEST(ListView, ColumnWidthChangeIsToldAndImageListsAreKept) {
    UiDriver driver;
    TestDialog dialog(driver, lists());
    const HWND list = dialog.item(list_id);
    std::u16string title = u"Drive";
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
    column.pszText = title.data();
    column.cx = 60;
    column.fmt = LVCFMT_RIGHT;
    EXPECT_EQ(driver.send(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column)), 0);
    // Position 5 is cut to the column count of 1, so the answer is the index really used, not the
    // one asked for.
    EXPECT_EQ(driver.send(list, LVM_INSERTCOLUMNW, 5, reinterpret_cast<LPARAM>(&column)), 1);
    dialog.take();
    // A change of width is told with the new value. Column 0 keeps its 60, and the missing column
    // 2 is refused without a notification.
    EXPECT_TRUE(driver.send(list, LVM_SETCOLUMNWIDTH, 1, 80));
    EXPECT_EQ(dialog.take(), std::vector<std::string>{"notify 2001 HDN_ITEMCHANGED 1 width 80"});
    EXPECT_EQ(driver.send(list, LVM_GETCOLUMNWIDTH, 1), 80);
    EXPECT_EQ(driver.send(list, LVM_GETCOLUMNWIDTH, 0), 60);
    EXPECT_FALSE(driver.send(list, LVM_SETCOLUMNWIDTH, 2, 80));
    EXPECT_TRUE(dialog.take().empty());
    // Eight units hold "Drive" and its terminator.
    WCHAR text[8] = {};
    LVCOLUMNW read{};
    read.mask = LVCF_TEXT | LVCF_FMT;
    read.pszText = text;
    read.cchTextMax = 8;
    ASSERT_TRUE(driver.send(list, LVM_GETCOLUMNW, 0, reinterpret_cast<LPARAM>(&read)));
    EXPECT_EQ(std::u16string(text), u"Drive");
    EXPECT_EQ(read.fmt, LVCFMT_RIGHT);

    // Setting an image list answers the one before it, here none, hence 0. The list view only
    // stores the handle, so the test still owns it and destroys it.
    const HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 2, 2);
    EXPECT_EQ(driver.send(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images)), 0);
    EXPECT_EQ(driver.send(list, LVM_GETIMAGELIST, LVSIL_SMALL), reinterpret_cast<LRESULT>(images));
    EXPECT_TRUE(ImageList_Destroy(images));
}

// ImageList_Add cuts a bitmap into images of the list's width: 32 / 16 gives two, at indexes 0 and
// 1. The icon is then one image at index 2, which makes three.
TEST(ImageList, CountsTheImagesOfBitmapsAndIcons) {
    ICONINFO icon_info{};
    const HICON icon = LoadIconW(nullptr, IDI_APPLICATION);
    ASSERT_TRUE(GetIconInfo(icon, &icon_info));  // two 32 x 32 bitmaps
    const HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR32, 4, 4);
    ASSERT_TRUE(images);
    EXPECT_EQ(ImageList_Add(images, icon_info.hbmColor, icon_info.hbmMask), 0);  // a strip of two
    EXPECT_EQ(ImageList_AddIcon(images, icon), 2);
    EXPECT_EQ(ImageList_GetImageCount(images), 3);
    // Replacing works on existing indexes: 1 is accepted and answers itself, while 3 equals the
    // count and is refused.
    EXPECT_EQ(ImageList_ReplaceIcon(images, 1, icon), 1);
    EXPECT_EQ(ImageList_ReplaceIcon(images, 3, icon), -1);
    // GetIconInfo makes copies of both bitmaps that the caller must delete. The mask goes first so
    // that its dead handle can be offered to ImageList_Add, which must leave the count at 3.
    DeleteObject(icon_info.hbmMask);
    EXPECT_EQ(ImageList_Add(images, icon_info.hbmMask, nullptr), -1);  // deleted
    EXPECT_EQ(ImageList_GetImageCount(images), 3);
    DeleteObject(icon_info.hbmColor);
    EXPECT_TRUE(ImageList_Destroy(images));
    // A destroyed handle must be recognized by each later call: no second destroy, a count of 0
    // and no new image.
    EXPECT_FALSE(ImageList_Destroy(images));
    EXPECT_EQ(ImageList_GetImageCount(images), 0);
    EXPECT_EQ(ImageList_AddIcon(images, icon), -1);
}

// The first combo box sorts and has no edit field; the second keeps the order of insertion and can
// be typed into. Their height of 60 dialog units is that of the dropped list. LBS_NOTIFY lets the
// list box tell its parent of a choice.
ui::DialogTemplate combos() {
    return uitest::dialog(u"Combos",
                          {control(combo_id, u"ComboBox", CBS_DROPDOWNLIST | CBS_SORT, u"", 10, 10, 80, 60),
                           control(editable_id, u"ComboBox", CBS_DROPDOWN | CBS_AUTOHSCROLL, u"", 10, 30, 80, 60),
                           control(list_box_id, u"ListBox", LBS_NOTIFY, u"", 10, 50, 80, 40)});
}

// Copies the text because a string_view need not end in a null, which the message requires. Other
// messages of the same shape can be passed, such as LB_ADDSTRING; wParam is 0, which
// CB_INSERTSTRING reads as the top.
LRESULT add(UiDriver& driver, HWND combo, std::u16string_view text, UINT message = CB_ADDSTRING) {
    const std::u16string terminated(text);
    return driver.send(combo, message, 0, reinterpret_cast<LPARAM>(terminated.c_str()));
}

// The search starts at the item after the given index; -1 is widened to an all-ones WPARAM and
// means from the first item.
LRESULT find(UiDriver& driver, HWND combo, UINT message, int after, std::u16string_view text) {
    const std::u16string terminated(text);
    return driver.send(combo, message, static_cast<WPARAM>(after),
                       reinterpret_cast<LPARAM>(terminated.c_str()));
}

TEST(ComboBox, SortsFindsAndSelects) {
    UiDriver driver;
    TestDialog dialog(driver, combos());
    const HWND sorted = dialog.item(combo_id);
    // "A" sorts before "b" and so takes index 0, moving "b" to 1, and "c" lands at 2.
    EXPECT_EQ(add(driver, sorted, u"b"), 0);
    EXPECT_EQ(add(driver, sorted, u"A"), 0);
    EXPECT_EQ(add(driver, sorted, u"c"), 2);
    WCHAR text[8];
    std::u16string order;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(driver.send(sorted, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text)), 1);
        order += text;
    }
    EXPECT_EQ(order, u"Abc");

    const HWND editable = dialog.item(editable_id);
    // No sort style here, so the items stay as added: alpha 0, beta 1, alps 2, gamma 3. The
    // expected indexes below rest on this order.
    for (auto item : {u"alpha", u"beta", u"alps", u"gamma"}) add(driver, editable, item);
    struct Case {
        const char* name;
        UINT message;
        int after;
        const char16_t* text;
        LRESULT found;
    };
    // After 2 the search looks at gamma, then wraps round and meets alpha at 0. After 0 it passes
    // beta and stops at alps, 2, although the text is in capitals.
    const Case cases[] = {
        {"after 2 wraps round to 0", CB_FINDSTRING, 2, u"al", 0},
        {"after 0 finds 2", CB_FINDSTRING, 0, u"AL", 2},
        {"-1 searches from the start", CB_FINDSTRING, -1, u"al", 0},
        {"a start out of range searches all", CB_FINDSTRING, 99, u"be", 1},
        {"no item begins so", CB_FINDSTRING, -1, u"x", CB_ERR},
        {"exact in any case", CB_FINDSTRINGEXACT, -1, u"ALPS", 2},
        {"a prefix is not exact", CB_FINDSTRINGEXACT, -1, u"al", CB_ERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find(driver, editable, c.message, c.after, c.text), c.found);
    }
    EXPECT_EQ(driver.send(editable, CB_SETITEMDATA, 1, 42), TRUE);
    EXPECT_EQ(driver.send(editable, CB_GETITEMDATA, 1), 42);
    // Four items make 4 the first index out of range for each of these messages.
    for (UINT message : {CB_GETITEMDATA, CB_GETLBTEXTLEN, CB_DELETESTRING, CB_SETITEMDATA})
        EXPECT_EQ(driver.send(editable, message, 4), CB_ERR) << message;
    EXPECT_EQ(add(driver, editable, u"delta", CB_INSERTSTRING), 0);  // wParam 0: the top

    dialog.take();
    // Only the user's choice is told, with the new text already in place when the parent hears of
    // it.
    driver.select(sorted, 1);
    EXPECT_EQ(dialog.take(), std::vector<std::string>{command(combo_id, CBN_SELCHANGE, u"b")});
    EXPECT_EQ(driver.send(sorted, CB_SETCURSEL, 2), 2);  // a program's choice is not told
    EXPECT_EQ(driver.text(sorted), u"c");
    // An index past the end does more than fail: it also clears the selection and the shown text,
    // still without telling the parent.
    EXPECT_EQ(driver.send(sorted, CB_SETCURSEL, 3), CB_ERR);
    EXPECT_EQ(driver.selected(sorted), -1);
    EXPECT_EQ(driver.text(sorted), u"");
    EXPECT_TRUE(dialog.take().empty());
}

TEST(ComboBox, EditableTextAndTheDroppedRectangle) {
    UiDriver driver;
    TestDialog dialog(driver, combos());
    const HWND editable = dialog.item(editable_id);
    add(driver, editable, u"alpha");
    driver.send(editable, CB_LIMITTEXT, 4);
    // Each typed character gives an update and a change, so three characters make six lines; the
    // last pair is checked because it carries the whole text.
    driver.type(editable, u"alp");
    EXPECT_EQ(driver.text(editable), u"alp");
    const auto edits = dialog.take();
    ASSERT_EQ(edits.size(), 6u);
    EXPECT_EQ(edits[4], command(editable_id, CBN_EDITUPDATE, u"alp"));
    EXPECT_EQ(edits[5], command(editable_id, CBN_EDITCHANGE, u"alp"));
    // The limit of 4 lets the "h" in and drops the "a". It binds typing only: choosing the
    // five-letter "alpha" from the list still shows it whole.
    driver.type(editable, u"ha");
    EXPECT_EQ(driver.text(editable), u"alph");
    driver.select(editable, 0);
    EXPECT_EQ(driver.text(editable), u"alpha");
    EXPECT_EQ(dialog.take().back(), command(editable_id, CBN_SELCHANGE, u"alpha"));
    driver.send(editable, CB_SETEDITSEL, 0, MAKELPARAM(1, 3));
    DWORD start = 0, end = 0;
    driver.send(editable, CB_GETEDITSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(end, 3u);

    // The window is the field; the height it was made with is the list's.
    const HWND combo = dialog.item(combo_id);
    RECT window{}, dropped{};
    GetWindowRect(combo, &window);
    ASSERT_TRUE(driver.send(combo, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped)));
    EXPECT_EQ(window.bottom - window.top, 21);
    EXPECT_EQ(dropped.top, window.top);
    EXPECT_EQ(dropped.left, window.left);
    EXPECT_EQ(dropped.right, window.right);
    // Dialog units become pixels at 13 / 8 vertically, and the integer division cuts 97.5 to 97.
    EXPECT_EQ(dropped.bottom - dropped.top, 60 * 13 / 8);
    // A new height of 120 goes to the dropped list, while the field stays 21 high.
    MoveWindow(combo, 5, 5, 100, 120, TRUE);
    driver.send(combo, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
    GetWindowRect(combo, &window);
    EXPECT_EQ(dropped.bottom - dropped.top, 120);
    EXPECT_EQ(window.bottom - window.top, 21);
    EXPECT_EQ(driver.send(combo, CB_LIMITTEXT, 4), CB_ERR);  // a list has no edit
}

TEST(ListBox, KeepsItemsAndTellsTheUsersChoice) {
    UiDriver driver;
    TestDialog dialog(driver, combos());
    const HWND list = dialog.item(list_box_id);
    EXPECT_EQ(add(driver, list, u"x", LB_ADDSTRING), 0);
    EXPECT_EQ(add(driver, list, u"y", LB_ADDSTRING), 1);
    // Unlike the list view, a list box refuses a position past the end instead of cutting it; -1
    // is the way to append.
    EXPECT_EQ(driver.send(list, LB_INSERTSTRING, 5, reinterpret_cast<LPARAM>(u"z")), LB_ERR);
    EXPECT_EQ(driver.send(list, LB_INSERTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"z")), 2);
    driver.select(list, 1);
    EXPECT_EQ(dialog.take(), std::vector<std::string>{command(list_box_id, LBN_SELCHANGE, u"")});
    EXPECT_EQ(driver.selected(list), 1);
    EXPECT_EQ(driver.send(list, LB_GETTEXTLEN, 2), 1);
    EXPECT_EQ(driver.send(list, LB_GETTEXTLEN, 3), LB_ERR);
    // Deleting answers the number of items left. The selected "y" moves from 1 to 0 and stays
    // selected.
    EXPECT_EQ(driver.send(list, LB_DELETESTRING, 0), 2);
    EXPECT_EQ(driver.selected(list), 0);  // the selection follows its item
    // As with the combo box, a bad index fails and clears the selection too.
    EXPECT_EQ(driver.send(list, LB_SETCURSEL, 7), LB_ERR);
    EXPECT_EQ(driver.selected(list), -1);
    EXPECT_FALSE(ui::test::user_select(list, 2));
    driver.send(list, LB_RESETCONTENT);
    EXPECT_EQ(driver.send(list, LB_GETCOUNT), 0);
}

}  // namespace
