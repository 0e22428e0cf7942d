// CPropertySheet and CPropertyPage driven as their callers use them: a
// wizard whose pages skip, exchange data, set the buttons through their
// sheet and send the sheet back four pages; a tab sheet's Apply, OK and
// refused cancel; a sheet ended from another thread; CFileDialog.

#include "mfc/property_sheet.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "mfc/data_exchange.h"
#include "mfc/file_dialog.h"
#include "ui/message_box.h"
#include "ui_driver.h"

namespace {

// Shows sheets and dialogs through a UiDriver and checks what the page objects recorded. The page
// classes hold switches for their answers and counters for their notifications, and TestSheet
// notes what holds while it initialises. Each sheet test makes its pages and sheet as locals,
// starts DoModal as a task, waits for the window, drives it, and compares task.result() with the
// expected ending. Pages and mode are set before DoModal, and a message box is announced before
// the click that raises it.
constexpr char16_t caption[] = u"Recovery Registration";
constexpr int edit_id = 1001, check_id = 1002;

// Filled by RegisterWindowMessageW in the worker-thread test before its sheet starts. The message
// map of TestSheet names this variable because a registered number is known only at run time.
UINT end_wizard_message = 0;

// A page that records its notifications; what it answers is set by the test.
class TestPage : public CPropertyPage {
public:
    explicit TestPage(UINT template_id) : CPropertyPage(template_id, 0, 3) {}

    bool refuse_activation = false;
    bool refuse_apply = false;
    bool refuse_cancel = false;
    int activations = 0, applies = 0, resets = 0, nc_destroys = 0;
    bool parent_is_sheet = false;

    BOOL OnSetActive() override {
        ++activations;
        // GetParent returns the bound object when the handle is in the window map and a temporary
        // CWnd otherwise, so this is true only if the sheet was bound before its page was
        // activated.
        parent_is_sheet = GetParent() && GetParent()->IsKindOf(RUNTIME_CLASS(CPropertySheet));
        // A refusal is still counted in activations, but the base class never hears of that
        // activation.
        return refuse_activation ? FALSE : CPropertyPage::OnSetActive();
    }
    BOOL OnApply() override {
        ++applies;
        return !refuse_apply;
    }
    void OnReset() override { ++resets; }
    BOOL OnQueryCancel() override { return !refuse_cancel; }

protected:
    // Not an override: the message map entry below routes WM_NCDESTROY here. The base call must
    // stay, since the base handling of this message unbinds the object from its window.
    void OnNcDestroy() {
        ++nc_destroys;
        CPropertyPage::OnNcDestroy();
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(TestPage, CPropertyPage)
    ON_WM_NCDESTROY()
END_MESSAGE_MAP()

// The first page: an edit and a check box exchanged with members.
class DataPage : public TestPage {
public:
    DataPage() : TestPage(201) {}
    std::u16string text = u"start";
    int check = 0;

protected:
    // One function serves both directions. The exchange object carries the direction, so the same
    // two lines fill the controls from the members or read them back.
    void DoDataExchange(CDataExchange* exchange) override {
        DDX_Text(exchange, edit_id, text);
        DDX_Check(exchange, check_id, check);
    }
};

// The last page: buttons set through the sheet; Next sends the sheet four
// pages back and stays (an error path of the caller's).
class LastPage : public TestPage {
public:
    LastPage() : TestPage(205) {}
    int arrivals = 0;

    BOOL OnSetActive() override {
        ++arrivals;
        // arrivals has already been raised, so the first visit compares 1 == 1 and offers Next,
        // while the second compares 2 == 1 and offers Finish.
        sheet()->SetWizardButtons(arrivals == 1 ? PSWIZB_BACK | PSWIZB_NEXT
                                                : PSWIZB_BACK | PSWIZB_FINISH);
        return TestPage::OnSetActive();
    }
    LRESULT OnWizardNext() override {
        // From index 4 this activates 4 - 4 = 0. The -1 then keeps the sheet from also taking its
        // own step forward, which would move it off the page just chosen.
        sheet()->SetActivePage(sheet()->GetActiveIndex() - 4);
        return -1;
    }

private:
    // The downcast relies on the sheet being in the window map, so that GetParent yields the sheet
    // object itself and not a temporary CWnd.
    CPropertySheet* sheet() { return static_cast<CPropertySheet*>(GetParent()); }
};

class TestSheet : public CPropertySheet {
public:
    using CPropertySheet::CPropertySheet;
    // The -1 here and in tab_items means that OnInitDialog has not filled the value, which keeps a
    // count of 0 distinguishable.
    int pages_made_at_init = -1;
    bool bound_at_init = false;
    int tab_items = -1;
    bool tab_visible = false;

protected:
    BOOL OnInitDialog() override {
        // Taken before the base call, to show that the binding exists on entry to OnInitDialog and
        // is not made by it.
        bound_at_init = CWnd::FromHandlePermanent(m_hWnd) == this;
        const BOOL result = CPropertySheet::OnInitDialog();
        pages_made_at_init = 0;
        // Counts the pages that have a window by now. It has to follow the base call, and pages
        // not yet visited add 0.
        for (int i = 0; i < GetPageCount(); ++i) pages_made_at_init += GetPage(i)->m_hWnd != nullptr;
        if (CTabCtrl* tab = GetTabControl()) {
            tab_items = tab->GetItemCount();
            // The sheet itself shows only once it is made.
            tab_visible = GetWindowLongPtrW(tab->m_hWnd, GWL_STYLE) & WS_VISIBLE;
        }
        return result;
    }
    LRESULT OnEndWizard(WPARAM result, LPARAM) {
        // The sender's WPARAM becomes the result of DoModal, so a message sent with IDCANCEL ends
        // the sheet with IDCANCEL.
        EndDialog(static_cast<int>(result));
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(TestSheet, CPropertySheet)
    ON_REGISTERED_MESSAGE(end_wizard_message, &TestSheet::OnEndWizard)
END_MESSAGE_MAP()

void type(UiDriver& driver, HWND edit, std::u16string_view text) {
    // The old text is cleared first, because the characters posted afterwards are inserted into
    // the edit and do not replace what it holds.
    driver.send(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u""));
    for (const char16_t c : text) driver.post(edit, WM_CHAR, c);
}

// Follows one path through indexes 0, 2, 3, 4, back to 0, then 2, 3, 4 and Finish. Index 1 refuses
// activation on both passes, which is why three Next clicks are enough to get from 0 to 4.
TEST(MfcSheets, WizardSkipsExchangesAndGoesFourPagesBack) {
    UiDriver driver;
    DataPage first;
    TestPage skipped(202), third(203), fourth(204);
    LastPage last;
    skipped.refuse_activation = true;
    TestSheet sheet_object(1u);
    // The list type is spelled out because the pointers have different classes and could not be
    // deduced to one. Its order fixes the page indexes, 0 for first up to 4 for last.
    for (CPropertyPage* page : std::initializer_list<CPropertyPage*>{&first, &skipped, &third, &fourth, &last})
        sheet_object.AddPage(page);
    // The flags are ORed in to keep those the sheet already holds, and they must be in place
    // before DoModal shows it.
    sheet_object.m_psh.dwFlags |= PSH_WIZARD97 | PSH_HEADER | PSH_HASHELP;
    sheet_object.m_psh.pszbmHeader = MAKEINTRESOURCEW(11000);
    sheet_object.SetWizardMode();
    // DoModal does not return until the sheet ends, so it runs as a task while the test body goes
    // on to drive the window. The lambda holds a reference, so sheet_object must outlive the task.
    auto task = driver.start([&] { return sheet_object.DoModal(); });
    const HWND sheet = driver.wait_for_window(caption);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet_object.bound_at_init);
    EXPECT_FALSE(sheet_object.tab_visible) << "a wizard hides its tab control";
    // Just the start page has a window at this point; the other four get theirs when the wizard
    // first tries to activate them.
    EXPECT_EQ(sheet_object.pages_made_at_init, 1);
    EXPECT_TRUE(first.parent_is_sheet);
    EXPECT_EQ(ui::test::window_text(GetDlgItem(first.m_hWnd, edit_id)), u"start");

    type(driver, GetDlgItem(first.m_hWnd, edit_id), u"abc");
    driver.press_button(first.m_hWnd, check_id);
    driver.next(sheet);
    // The member still held "start" while the user typed; leaving the page by Next is what copies
    // the controls into the members.
    EXPECT_EQ(first.text, u"abc");
    EXPECT_EQ(first.check, 1);
    EXPECT_EQ(driver.active_page(sheet).template_id, 203);
    EXPECT_EQ(skipped.activations, 1);
    driver.next(sheet);
    driver.next(sheet);
    EXPECT_EQ(driver.active_page(sheet).index, 4);
    // First arrival at the last page, so arrivals is 1 and Next is offered where Finish will be
    // later.
    EXPECT_TRUE(driver.wizard_buttons(sheet).next.enabled);

    driver.next(sheet);  // four pages back
    EXPECT_EQ(driver.active_page(sheet).index, 0);
    // The index kept by the sheet object has to agree with the one the window reports, even after
    // a jump made inside a page's own handler.
    EXPECT_EQ(sheet_object.GetActiveIndex(), 0);
    driver.next(sheet);
    driver.next(sheet);
    driver.next(sheet);
    EXPECT_EQ(driver.active_page(sheet).index, 4);
    EXPECT_TRUE(driver.wizard_buttons(sheet).finish.enabled);
    EXPECT_FALSE(driver.wizard_buttons(sheet).next.shown);
    driver.finish(sheet);
    EXPECT_EQ(task.result(), ID_WIZFINISH);

    // The skipped page is included: it was refused twice, yet its window was made once and
    // destroyed once. A null m_hWnd shows that the objects were unbound when the windows went.
    for (const TestPage* page : std::initializer_list<const TestPage*>{&first, &skipped, &third, &fourth, &last}) {
        EXPECT_EQ(page->m_hWnd, nullptr);
        EXPECT_EQ(page->nc_destroys, 1);
    }
    EXPECT_EQ(sheet_object.m_hWnd, nullptr);
}

// The second page of the driven flow: an edit, a combo box and a question
// before it lets the wizard go on.
class FlowPage : public TestPage {
public:
    FlowPage() : TestPage(202) {}
    std::u16string text;
    int choice = -1;

protected:
    // The items go in before the base call, so that an exchange started there finds a filled list
    // to select from. The initial choice of -1 stands for no selection.
    BOOL OnInitDialog() override {
        for (LPCWSTR item : {u"Alpha", u"Bravo", u"Charlie"})
            SendDlgItemMessageW(m_hWnd, combo_id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        return TestPage::OnInitDialog();
    }
    void DoDataExchange(CDataExchange* exchange) override {
        DDX_Text(exchange, flow_edit_id, text);
        DDX_CBIndex(exchange, combo_id, choice);
    }
    // Yes gives 0 and lets the sheet move on; any other answer gives -1 and keeps this page
    // active.
    LRESULT OnWizardNext() override {
        return MessageBoxW(m_hWnd, u"Save the settings?", u"Wizard", MB_YESNO) == IDYES ? 0 : -1;
    }

private:
    static constexpr int flow_edit_id = 1003, combo_id = 1004;
};

class FinishPage : public TestPage {
public:
    FinishPage() : TestPage(203) {}
    BOOL OnSetActive() override {
        // Set on each activation, because the buttons belong to the sheet and would otherwise stay
        // as the page before left them.
        static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
        return TestPage::OnSetActive();
    }
};

TEST(MfcSheets, ADrivenFlowTypesClicksChoosesPastesAnswersAndFinishes) {
    UiDriver driver;
    DataPage first;
    FlowPage second;
    FinishPage last;
    TestSheet sheet_object(1u);
    sheet_object.AddPage(&first);
    sheet_object.AddPage(&second);
    sheet_object.AddPage(&last);
    sheet_object.SetWizardMode();
    auto task = driver.start([&] { return sheet_object.DoModal(); });
    const HWND sheet = driver.wait_for_window(caption);
    ASSERT_TRUE(sheet);
    const HWND name = driver.control(driver.active_page(sheet).window, edit_id);
    // The edit starts with the member's text, "start", so it is emptied before typing.
    driver.set_text(name, u"");
    driver.type(name, u"Drive E");
    driver.check(driver.control(first.m_hWnd, check_id));
    // The range 0 to -1 selects the whole text, so Ctrl+C puts "Drive E" on the clipboard for the
    // paste on the second page.
    driver.send(name, EM_SETSEL, 0, -1);
    driver.key(name, 'C', {.ctrl = true});
    driver.next(sheet);

    const HWND page = driver.active_page(sheet).window;
    driver.select(driver.control(page, 1004), 2);
    driver.paste(driver.control(page, 1003));
    // The answer is queued first because the box opens inside the handling of Next and has to be
    // answered before that click can finish.
    driver.expect_box(u"Save the settings?", IDNO);
    driver.next(sheet);  // No stays
    EXPECT_EQ(driver.active_page(sheet).index, 1);
    driver.expect_box(u"Save the settings?", IDYES);
    driver.next(sheet);
    EXPECT_EQ(driver.active_page(sheet).index, 2);
    driver.finish(sheet);
    EXPECT_EQ(task.result(), ID_WIZFINISH);
    EXPECT_EQ(first.text, u"Drive E");
    EXPECT_EQ(first.check, 1);
    EXPECT_EQ(second.text, u"Drive E");
    // Index 2 is "Charlie", counting from 0 in the order the items were added.
    EXPECT_EQ(second.choice, 2);
}

TEST(MfcSheets, TabSheetAppliesAndMayRefuseToClose) {
    UiDriver driver;
    TestPage one(201), two(202), three(203);
    TestSheet sheet_object(caption);
    sheet_object.AddPage(&one);
    sheet_object.AddPage(&two);
    sheet_object.AddPage(&three);
    EXPECT_TRUE(sheet_object.SetActivePage(1));
    // Three pages give the indexes 0 to 2, so 3 is refused and the earlier choice of 1 remains the
    // start page.
    EXPECT_FALSE(sheet_object.SetActivePage(3));
    auto task = driver.start([&] { return sheet_object.DoModal(); });
    const HWND sheet = driver.wait_for_window(caption);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(driver.active_page(sheet).index, 1);
    EXPECT_EQ(sheet_object.tab_items, 3);
    EXPECT_TRUE(sheet_object.tab_visible);
    // Moving to the first page means that pages one and two have both been visited, while three
    // has not. The apply counts below depend on this.
    driver.send(sheet, PSM_SETCURSEL, 0);

    one.refuse_apply = true;
    driver.apply(sheet);
    EXPECT_EQ(one.applies, 1);
    EXPECT_EQ(two.applies, 0) << "a refusal stops the round";
    // With the cancel refused the sheet stays open, and no page is told to reset.
    one.refuse_cancel = true;
    driver.cancel(sheet);
    EXPECT_TRUE(IsWindowVisible(sheet));
    EXPECT_EQ(one.resets, 0);

    one.refuse_apply = false;
    driver.press_button(sheet, IDOK);
    EXPECT_EQ(task.result(), IDOK);
    // One refused Apply and one accepted OK make 2 for the first page. The second page is reached
    // just by the OK, and the third, never visited, is not asked.
    EXPECT_EQ(one.applies, 2);
    EXPECT_EQ(two.applies, 1);
    EXPECT_EQ(three.applies, 0);
}

TEST(MfcSheets, AWizardOnAWorkerThreadEndsByARegisteredMessage) {
    // Has to come before the sheet runs, since the message map compares incoming messages with
    // this number.
    end_wizard_message = RegisterWindowMessageW(u"VxTest.MfcSheets.EndWizard");
    UiDriver driver;
    TestPage page(201);
    TestSheet sheet_object(1u);
    sheet_object.AddPage(&page);
    sheet_object.SetWizardMode();
    // TestSheet declares no runtime class of its own, so the answer comes from the one it
    // inherits.
    EXPECT_TRUE(sheet_object.IsKindOf(RUNTIME_CLASS(CPropertySheet)));
    auto task = driver.start([&] { return sheet_object.DoModal(); });
    const HWND sheet = driver.wait_for_window(caption);
    ASSERT_TRUE(sheet);
    // SendMessageW waits for the handler, so EndDialog has been called by the time run returns.
    // This path skips the cancel questions, hence no reset.
    driver.run([&] { return SendMessageW(sheet, end_wizard_message, IDCANCEL, 0); });
    EXPECT_EQ(task.result(), IDCANCEL);
    EXPECT_EQ(page.resets, 0) << "an ended sheet asks nothing";
}

TEST(MfcSheets, FileDialogTakesTheFrameworkFilterAndAsksBeforeReplacing) {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vx_mfc_file_dialog_XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    std::ofstream(root / "LIST.TXT") << "x";
    const std::string narrow = (root / "LIST.TXT").string();
    // Widens character by character, which is right for a path of plain ASCII such as this one.
    const std::u16string existing(narrow.begin(), narrow.end());
    {
        // The inner block ends the driver and the dialogs before the directory is removed.
        UiDriver driver;
        ui::test::FileDialogRequest seen;
        driver.expect_file_dialog(
            [&](const ui::test::FileDialogRequest& request) {
                seen = request;
                return request.save;
            },
            existing.substr(0, existing.size() - 4));  // the default extension completes it
        driver.expect_box(existing + u" already exists.\nDo you want to replace it?", IDYES);
        // The filter string lists text and pattern in turn, separated by bars and closed by two,
        // so this one must reach the dialog as two pairs.
        CFileDialog save(FALSE, u"TXT", nullptr,
                         OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY,
                         u"Text Files (*.TXT)|*.TXT|All files (*.*)|*.*||");
        EXPECT_EQ(driver.run([&] { return save.DoModal(); }), IDOK);
        EXPECT_EQ(save.GetPathName(), existing);
        EXPECT_EQ(save.GetFileName(), u"LIST.TXT");
        EXPECT_EQ(save.GetFileExt(), u"TXT");
        ASSERT_EQ(seen.filters.size(), 2u);
        EXPECT_EQ(seen.filters[0], (std::pair<std::u16string, std::u16string>{u"Text Files (*.TXT)", u"*.TXT"}));
        EXPECT_EQ(seen.filters[1].first, u"All files (*.*)");

        driver.expect_file_dialog([](const auto&) { return true; }, std::nullopt);
        CFileDialog open(TRUE, u"SPK", u"*.SPK", OFN_FILEMUSTEXIST | OFN_HIDEREADONLY);
        EXPECT_EQ(driver.run([&] { return open.DoModal(); }), IDCANCEL);
        // After a cancel the path is still the initial name given to the constructor.
        EXPECT_EQ(open.GetPathName(), u"*.SPK");
    }
    std::filesystem::remove_all(root);
}

}  // namespace
