// The control classes bound by DDX_Control in a dialog: their methods over
// the controls' messages, and notifications reflected to the control's own
// object (an edit that handles its EN_UPDATE, a list that handles its
// LVN_ITEMCHANGED) before the dialog's map sees them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mfc/controls.h"
#include "mfc/data_exchange.h"
#include "mfc/dialog.h"
#include "ui_driver.h"

namespace {

// Drives a modal dialog of common controls through their wrapper classes and checks both
// directions of traffic. OnInitDialog calls the methods and keeps the answers in Readings, which
// the test body compares once the window is found. The body then types and checks an item, and
// ShoutingEdit and CheckedList log the notifications that come back to them. Those logs are
// compared after the dialog has closed and its task has returned, when the dialog no longer adds
// to them.
constexpr WORD controls_dialog_id = 420;
constexpr WORD edit_id = 11, list_id = 12, combo_id = 13, spin_buddy_id = 14, spin_id = 15,
               tab_id = 16, progress_id = 17, check_id = 18;

// Keeps what a user types in upper case from its own EN_UPDATE, as a masked
// edit does; a text it set itself comes back once and is left alone.
class ShoutingEdit : public CEdit {
public:
    // Holds the text at each EN_UPDATE, including the update caused by the handler's own
    // SetWindowText.
    std::vector<std::u16string> seen;

protected:
    void OnUpdate() {
        std::u16string text;
        GetWindowText(text);
        seen.push_back(text);
        std::u16string upper = text;
        for (char16_t& c : upper)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        // Ends the recursion: SetWindowText below raises EN_UPDATE again, and on that nested call
        // the text is already upper case.
        if (upper == text) return;
        // Setting the text moves the caret to the start, so the selection is read first and put
        // back after. Otherwise the next typed letter would land in front of the earlier ones.
        int start = 0, end = 0;
        GetSel(start, end);
        SetWindowText(upper.c_str());
        SetSel(start, end);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ShoutingEdit, CEdit)
    ON_CONTROL_REFLECT(EN_UPDATE, &ShoutingEdit::OnUpdate)
END_MESSAGE_MAP()

class CheckedList : public CListCtrl {
public:
    std::vector<std::string> changes;

protected:
    void OnItemChanged(NMHDR* header, LRESULT* result) {
        // NMLISTVIEW begins with the NMHDR, so the cast holds for the one code this handler is
        // mapped to.
        const auto* info = reinterpret_cast<const NMLISTVIEW*>(header);
        changes.push_back(std::to_string(info->iItem) + (GetCheck(info->iItem) ? " checked" : " clear"));
        *result = 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CheckedList, CListCtrl)
    ON_NOTIFY_REFLECT(LVN_ITEMCHANGED, &CheckedList::OnItemChanged)
END_MESSAGE_MAP()

// What the dialog read through the control classes when it began.
struct Readings {
    std::u16string item_text, combo_text;
    int found = 0, combo_count = 0, spin_position = 0, tab = 0, progress = 0, images = 0;
    DWORD_PTR item_data = 0;
    DWORD extended = 0;
    RECT dropped{};
    BOOL rich_edit = FALSE;
};

class ControlsDialog : public CDialog {
public:
    ShoutingEdit edit;
    CheckedList list;
    CComboBox combo;
    CSpinButtonCtrl spin;
    CTabCtrl tabs;
    CProgressCtrl progress;
    CButton check;
    CImageList images;
    Readings read;
    // Counts updates that reach the dialog's own map; it has to stay 0 because the edit's
    // reflected handler takes them first.
    int dialog_saw_update = 0;

    explicit ControlsDialog(const ui::DialogTemplate& t) { InitModalIndirect(&t); }

protected:
    void DoDataExchange(CDataExchange* exchange) override {
        DDX_Control(exchange, edit_id, edit);
        DDX_Control(exchange, list_id, list);
        DDX_Control(exchange, combo_id, combo);
        DDX_Control(exchange, spin_id, spin);
        DDX_Control(exchange, tab_id, tabs);
        DDX_Control(exchange, progress_id, progress);
        DDX_Control(exchange, check_id, check);
    }

    BOOL OnInitDialog() override {
        // Has to come first: the base class runs DoDataExchange, which binds the members to their
        // controls. The calls below would have no window without it.
        CDialog::OnInitDialog();
        read.rich_edit = AfxInitRichEdit2();
        list.SetExtendedStyle(LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
        read.extended = list.GetExtendedStyle();
        list.InsertColumn(0, u"Drive", LVCFMT_LEFT, 60);
        list.InsertColumn(1, u"Size", LVCFMT_RIGHT, 40);
        list.InsertItem(0, u"D:");
        // Inserting at 0 again pushes "D:" down to row 1, the row that the calls below fill and
        // read.
        list.InsertItem(0, u"C:");
        list.SetItemText(1, 1, u"20 GB");
        list.SetItemData(1, 'D');
        read.item_text = list.GetItemText(1, 0) + u"/" + list.GetItemText(1, 1);
        read.item_data = list.GetItemData(1);
        // The first 2 reserves room and adds no images, so the count read below is 1 after a
        // single Add.
        images.Create(16, 16, ILC_COLOR32, 2, 2);
        images.Add(LoadIconW(nullptr, IDI_APPLICATION));
        list.SetImageList(&images, LVSIL_SMALL);
        read.images = ImageList_GetImageCount(list.GetImageList(LVSIL_SMALL));

        for (const char16_t* text : {u"beta", u"Alpha", u"gamma"}) combo.AddString(text);
        // CBS_SORT orders the items Alpha, beta, gamma. The search starts behind item 0 and finds
        // "gamma" by its prefix at index 2.
        read.found = combo.FindString(0, u"ga");
        // The match ignores case, so "ALPHA" finds "Alpha", and GetLBText then returns the stored
        // spelling.
        combo.SetCurSel(combo.FindStringExact(-1, u"ALPHA"));
        combo.GetLBText(combo.GetCurSel(), read.combo_text);
        read.combo_count = combo.GetCount();
        combo.GetDroppedControlRect(&read.dropped);

        spin.SetRange32(0, 2000);
        spin.SetPos32(1500);
        read.spin_position = spin.GetPos32();
        tabs.InsertItem(0, u"General");
        tabs.InsertItem(1, u"Advanced");
        tabs.SetCurSel(1);
        read.tab = tabs.GetCurSel();
        progress.SetRange32(0, 400);
        // Deliberately beyond the range of 0 to 400, to show that the position is held at 400.
        progress.SetPos(1000);
        read.progress = progress.GetPos();
        check.SetCheck(BST_CHECKED);
        return TRUE;
    }

    void OnDialogUpdate() { ++dialog_saw_update; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ControlsDialog, CDialog)
    ON_EN_UPDATE(edit_id, &ControlsDialog::OnDialogUpdate)
END_MESSAGE_MAP()

ui::DialogControl item(WORD id, std::u16string class_name, DWORD style, SHORT y, SHORT cy = 12) {
    return {id, std::move(class_name), u"", WS_VISIBLE | style, 0, 4, y, 100, cy};
}

TEST(ControlClasses, MethodsReachTheControlsAndOwnNotificationsComeBackToThem) {
    ui::DialogTemplate t;
    t.resource_id = controls_dialog_id;
    t.caption = u"Controls";
    t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
    t.cx = 200;
    t.cy = 200;
    // The order matters: UDS_AUTOBUDDY pairs the up-down with the control created just before it,
    // so its edit has to stay directly in front.
    t.controls = {item(edit_id, u"Edit", WS_TABSTOP, 4),
                  item(list_id, u"SysListView32", LVS_REPORT, 20, 40),
                  item(combo_id, u"ComboBox", CBS_DROPDOWNLIST | CBS_SORT, 64, 60),
                  item(spin_buddy_id, u"Edit", 0, 80),
                  item(spin_id, u"msctls_updown32", UDS_SETBUDDYINT | UDS_AUTOBUDDY | UDS_ALIGNRIGHT, 80),
                  item(tab_id, u"SysTabControl32", 0, 96, 30),
                  item(progress_id, u"msctls_progress32", 0, 130),
                  item(check_id, u"Button", BS_AUTOCHECKBOX, 146)};
    UiDriver driver;
    ControlsDialog dialog(t);
    // DoModal does not return until the dialog closes, so it runs as a task while this body acts
    // as the user.
    auto task = driver.start([&] { return dialog.DoModal(); });
    const HWND window = driver.wait_for_window(controls_dialog_id);
    ASSERT_TRUE(window);

    const Readings& read = dialog.read;
    EXPECT_TRUE(read.rich_edit);
    EXPECT_EQ(read.extended, static_cast<DWORD>(LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT));
    EXPECT_EQ(read.item_text, u"D:/20 GB");
    EXPECT_EQ(read.item_data, static_cast<DWORD_PTR>('D'));
    EXPECT_EQ(read.images, 1);
    EXPECT_EQ(read.found, 2);
    EXPECT_EQ(read.combo_text, u"Alpha");
    EXPECT_EQ(read.combo_count, 3);
    EXPECT_GT(read.dropped.bottom - read.dropped.top, 21);
    EXPECT_EQ(read.spin_position, 1500);
    // UDS_SETBUDDYINT makes the up-down write its position into the edit, with a thousands
    // separator because UDS_NOTHOUSANDS is not set.
    EXPECT_EQ(driver.text(driver.control(window, spin_buddy_id)), u"1,500");
    EXPECT_EQ(read.tab, 1);
    EXPECT_EQ(read.progress, 400);
    EXPECT_TRUE(driver.checked(driver.control(window, check_id)));

    // The edit's own EN_UPDATE reaches its object, not the dialog's map.
    driver.type(driver.control(window, edit_id), u"ab");
    EXPECT_EQ(driver.text(driver.control(window, edit_id)), u"AB");
    driver.wait_all_idle();
    driver.check_item(driver.control(window, list_id), 1);

    driver.post(window, WM_CLOSE);
    // The unhandled WM_CLOSE ends the dialog as Cancel does. Waiting for the result here also
    // makes sure the logs are complete.
    EXPECT_EQ(task.result(), IDCANCEL);
    // Two entries for each key: "a" is typed and replaced by "A", then "b" makes "Ab", which is
    // replaced by "AB".
    const std::vector<std::u16string> seen = {u"a", u"A", u"Ab", u"AB"};
    EXPECT_EQ(dialog.edit.seen, seen);
    EXPECT_EQ(dialog.dialog_saw_update, 0);
    // A single entry also shows that filling the list in OnInitDialog logged no changes.
    EXPECT_EQ(dialog.list.changes, std::vector<std::string>{"1 checked"});
}

}  // namespace
