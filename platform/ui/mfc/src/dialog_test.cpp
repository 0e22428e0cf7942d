// CDialog: the owner of a modal run, the application's modeless state, and
// data exchange in both directions with its failures.

#include <gtest/gtest.h>

#include <string>

#include "mfc/app.h"
#include "mfc/data_exchange.h"
#include "mfc/dialog.h"
#include "com/activation.h"
#include "com/hresult.h"
#include "ui/keys.h"
#include "ui/message_box.h"
#include "ui/shell.h"
#include "ui_driver.h"
#include "vxlx/error.h"

namespace {

// The test program's application object.
class TestApp : public CWinApp {
public:
    // The title given here is the caption the tests expect on message boxes.
    TestApp() : CWinApp(u"MFC test") {}
    // An exception that leaves a message handler ends here, and 0 becomes the result of that
    // message.
    LRESULT ProcessWndProcException(const MSG*) override {
        VXLX_catch_current();
        return 0;
    }
};
TestApp the_app;

constexpr WORD owner_dialog_id = 400;
constexpr WORD exchange_dialog_id = 401;
// These messages let a test ask the dialog from outside. The handlers run on the thread that owns
// the window, which matters for GetFocus, as it answers only for the calling thread.
constexpr UINT WM_ASK_FOCUS = WM_APP + 1;
constexpr UINT WM_ASK_MODELESS = WM_APP + 2;
constexpr UINT WM_ASK_CHANGES = WM_APP + 3;

// The style is added to visibility and tab stop, so callers pass the button type, plus WS_GROUP
// where a group starts.
ui::DialogControl button(WORD id, std::u16string text, DWORD style = BS_PUSHBUTTON) {
    return {id, u"Button", std::move(text), WS_VISIBLE | WS_TABSTOP | style, 0, 0, 0, 40, 14};
}

ui::DialogControl edit(WORD id) {
    return {id, u"Edit", u"", WS_VISIBLE | WS_TABSTOP, 0, 0, 0, 100, 12};
}

// Puts OK and Cancel after the given controls, so that every test can end its dialog by IDOK or
// IDCANCEL. The id is also what the tests wait for.
ui::DialogTemplate dialog_template(WORD id, std::vector<ui::DialogControl> controls) {
    ui::DialogTemplate t;
    t.resource_id = id;
    // The caption ends in the last digit of the id: 400 gives "Dialog 0" and 401 gives "Dialog 1".
    t.caption = u"Dialog " + std::u16string(1, static_cast<char16_t>(u'0' + id % 10));
    t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
    t.cx = 200;
    t.cy = 120;
    t.controls = std::move(controls);
    t.controls.push_back(button(IDOK, u"OK", BS_DEFPUSHBUTTON));
    t.controls.push_back(button(IDCANCEL, u"Cancel"));
    return t;
}

// Answers WM_ASK_MODELESS with the application's modeless state and
// WM_ASK_FOCUS with the focused control's id.
class AskingDialog : public CDialog {
protected:
    // Expected to be FALSE while a modal run is on and TRUE again after it.
    LRESULT OnAskModeless(WPARAM, LPARAM) { return AfxGetApp()->IsModelessEnabled(); }
    LRESULT OnAskFocus(WPARAM, LPARAM) { return ::GetDlgCtrlID(::GetFocus()); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(AskingDialog, CDialog)
    ON_MESSAGE(WM_ASK_MODELESS, &AskingDialog::OnAskModeless)
    ON_MESSAGE(WM_ASK_FOCUS, &AskingDialog::OnAskFocus)
END_MESSAGE_MAP()

TEST(DialogOwner, TheSafeOwnerIsDisabledForTheRunAndLeftAsItWas) {
    // Which window is handed to the dialog as its parent. The expected owner can be another one,
    // since a child control cannot own a dialog.
    enum class Parent { none, child_control, disabled_window, owned_popup };
    struct Case {
        const char* name;
        Parent parent;
        bool owner_is_top;  // else the popup is the owner, the top-level window above it
        bool owner_enabled_after;
    };
    const Case cases[] = {
        {"no parent: no owner", Parent::none, true, true},
        {"a child control: its top-level window", Parent::child_control, true, true},
        {"a disabled owner stays disabled", Parent::disabled_window, true, false},
        {"an owned popup: the popup, and the window above it too", Parent::owned_popup, false, true},
    };
    const ui::DialogTemplate t = dialog_template(owner_dialog_id, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        // Set inside the task and read by the test only after the dialog has appeared, by which
        // time both windows exist.
        HWND top = nullptr, popup = nullptr;
        auto task = driver.start([&] {
            top = CreateWindowExW(0, u"Static", u"Top", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200,
                                  nullptr, nullptr, nullptr, nullptr);
            const HWND child = CreateWindowExW(0, u"Static", u"child", WS_CHILD | WS_VISIBLE, 0, 0,
                                               20, 20, top, nullptr, nullptr, nullptr);
            popup = CreateWindowExW(0, u"Static", u"Popup", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100,
                                    top, nullptr, nullptr, nullptr);
            // Disabled before the run begins, so the run must not enable the window when it ends.
            if (c.parent == Parent::disabled_window) EnableWindow(top, FALSE);
            const HWND parent = c.parent == Parent::none ? nullptr
                                : c.parent == Parent::child_control ? child
                                : c.parent == Parent::owned_popup   ? popup
                                                                    : top;
            AskingDialog dialog;
            dialog.InitModalIndirect(&t, CWnd::FromHandle(parent));
            const INT_PTR result = dialog.DoModal();
            // Read after DoModal but before the windows go: destroying `top` also destroys its
            // child and the popup it owns.
            const std::pair<bool, bool> enabled{IsWindowEnabled(top) != 0,
                                                IsWindowEnabled(popup) != 0};
            DestroyWindow(top);
            return std::make_pair(result, enabled);
        });
        const HWND dialog = driver.wait_for_window(owner_dialog_id);
        ASSERT_NE(dialog, nullptr);
        // Only the owned popup is its own owner window; the child control resolves to `top`.
        const HWND expected_owner = c.parent == Parent::none ? nullptr
                                    : c.owner_is_top         ? top
                                                             : popup;
        EXPECT_EQ(GetWindow(dialog, GW_OWNER), expected_owner);
        // Holds for the popup case as well, where `top` is not the owner but the window above it.
        // Without a parent there is no window to disable.
        EXPECT_FALSE(IsWindowEnabled(top) && c.parent != Parent::none);
        EXPECT_EQ(driver.send(dialog, WM_ASK_MODELESS), FALSE);
        driver.send(dialog, WM_COMMAND, IDCANCEL);
        const auto [result, enabled] = task.result();
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(enabled.first, c.owner_enabled_after);
        // The popup was enabled before each run, so it has to be enabled afterwards, also when it
        // was the owner.
        EXPECT_TRUE(enabled.second);
        EXPECT_TRUE(the_app.IsModelessEnabled());
    }
}

// Ids 14 and 15 belong to the other two radio buttons and 16 to the static control that closes
// their group, which is why the combo box starts at 17.
constexpr int name_id = 10, number_id = 11, check_id = 12, radio_first = 13, combo_id = 17,
              password_id = 18;

// A drop-down list stand-in: keeps a selection of up to four items.
LRESULT combo_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    constexpr UINT get_selection = 0x0147, set_selection = 0x014E;
    // The selection is stored plus one, so the 0 of a new window reads as -1, nothing selected.
    // Selecting item 3 stores 4 and reads back as 3.
    if (message == get_selection) return GetWindowLongPtrW(window, GWLP_USERDATA) - 1;
    if (message == set_selection) {
        const auto index = static_cast<LONG_PTR>(wparam);
        // Accepts -1 to clear the selection and 0 to 3 for the items; others are refused with -1
        // and change nothing.
        if (index < -1 || index > 3) return -1;
        SetWindowLongPtrW(window, GWLP_USERDATA, index + 1);
        return index;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// An edit stand-in that keeps the limit EM_LIMITTEXT gives it.
LRESULT limit_edit_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    constexpr UINT limit_text = 0x00C5;
    if (message != limit_text) return DefWindowProcW(window, message, wparam, lparam);
    // Kept in the window's user data, where the test can read it without another message.
    SetWindowLongPtrW(window, GWLP_USERDATA, static_cast<LONG_PTR>(wparam));
    return 0;
}

void register_test_classes() {
    // A class name can be registered only once, and several tests call this function, so the
    // static runs the registration on the first call and keeps its outcome for the others.
    static const bool registered = [] {
        WNDCLASSEXW c{};
        c.cbSize = sizeof c;
        c.lpfnWndProc = combo_procedure;
        c.lpszClassName = u"VxMfcTestCombo";
        WNDCLASSEXW e = c;
        e.lpfnWndProc = limit_edit_procedure;
        e.lpszClassName = u"VxMfcLimitEdit";
        return RegisterClassExW(&c) != 0 && RegisterClassExW(&e) != 0;
    }();
    ASSERT_TRUE(registered);
}

// The order of the controls matters, because DDX_Radio walks siblings. R0 opens the group, and the
// static control's WS_GROUP ends it after R2, so the three buttons get the indexes 0 to 2.
ui::DialogTemplate exchange_template() {
    return dialog_template(
        exchange_dialog_id,
        {edit(name_id), edit(number_id), button(check_id, u"Check", BS_AUTOCHECKBOX),
         button(radio_first, u"R0", BS_AUTORADIOBUTTON | WS_GROUP),
         button(radio_first + 1, u"R1", BS_AUTORADIOBUTTON),
         button(radio_first + 2, u"R2", BS_AUTORADIOBUTTON),
         {16, u"Static", u"end of the group", WS_VISIBLE | WS_GROUP, 0, 0, 0, 40, 8},
         {combo_id, u"VxMfcTestCombo", u"", WS_VISIBLE | WS_TABSTOP, 0, 0, 0, 40, 40},
         {password_id, u"VxMfcLimitEdit", u"", WS_VISIBLE | WS_TABSTOP, 0, 0, 0, 100, 12}});
}

// The starting values differ from the state of untouched controls: text is present, the box is
// checked and the last radio button is chosen. A fill that did nothing would therefore be noticed.
struct Values {
    std::u16string name = u"alpha";
    int number = 42;
    int check = 1;
    int radio = 2;
    int combo = 1;
    vxlx::SecureU16String password{u"secret"};
};

class ExchangeDialog : public AskingDialog {
public:
    // Both arguments are used by reference or pointer and must outlive the dialog. The tests
    // declare them before the task that runs it.
    ExchangeDialog(const ui::DialogTemplate& t, Values& values) : values_(values) {
        InitModalIndirect(&t);
    }

protected:
    // Serves both directions. Each DDV_MaxChars stands right after the DDX_Text of its control,
    // because the limit and the focus on failure go to the control prepared last.
    void DoDataExchange(CDataExchange* exchange) override {
        DDX_Text(exchange, name_id, values_.name);
        DDV_MaxChars(exchange, values_.name, 8);
        DDX_Text(exchange, number_id, values_.number);
        DDX_Check(exchange, check_id, values_.check);
        DDX_Radio(exchange, radio_first, values_.radio);
        DDX_CBIndex(exchange, combo_id, values_.combo);
        DDX_Text(exchange, password_id, values_.password);
        DDV_MaxChars(exchange, values_.password, 64);
    }

    void OnNameChange() { ++name_changes_; }
    // Reports how many EN_CHANGE notices reached the message map, which shows whether filling the
    // dialog raised any.
    LRESULT OnAskChanges(WPARAM, LPARAM) { return name_changes_; }
    DECLARE_MESSAGE_MAP()

private:
    Values& values_;
    int name_changes_ = 0;
};

BEGIN_MESSAGE_MAP(ExchangeDialog, AskingDialog)
    ON_EN_CHANGE(name_id, &ExchangeDialog::OnNameChange)
    ON_MESSAGE(WM_ASK_CHANGES, &ExchangeDialog::OnAskChanges)
END_MESSAGE_MAP()

TEST(DataExchange, MembersReachTheControlsAndComeBackChanged) {
    register_test_classes();
    UiDriver driver;
    const ui::DialogTemplate t = exchange_template();
    Values values;
    // DoModal returns only when the dialog ends, so it runs as a task while the test works on the
    // controls.
    auto task = driver.start([&] { return ExchangeDialog(t, values).DoModal(); });
    const HWND dialog = driver.wait_for_window(exchange_dialog_id);
    ASSERT_NE(dialog, nullptr);
    auto item = [&](int id) { return GetDlgItem(dialog, id); };
    EXPECT_EQ(ui::test::window_text(item(name_id)), u"alpha");
    EXPECT_EQ(ui::test::window_text(item(number_id)), u"42");
    EXPECT_EQ(ui::test::window_text(item(password_id)), u"secret");
    EXPECT_EQ(GetWindowLongPtrW(item(password_id), GWLP_USERDATA), 64);  // EM_LIMITTEXT
    EXPECT_EQ(driver.send(item(check_id), BM_GETCHECK), BST_CHECKED);
    EXPECT_EQ(driver.send(item(radio_first + 2), BM_GETCHECK), BST_CHECKED);
    EXPECT_EQ(driver.send(item(radio_first), BM_GETCHECK), BST_UNCHECKED);
    EXPECT_EQ(driver.send(item(combo_id), 0x0147), 1);
    EXPECT_EQ(driver.send(dialog, WM_ASK_CHANGES), 0);  // none dispatched while filling

    // Setting the text from outside sends a change notice to the dialog, so the count goes from 0
    // to 1.
    driver.send(item(name_id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"beta"));
    EXPECT_EQ(driver.send(dialog, WM_ASK_CHANGES), 1);
    // The blanks and the sign check that the number is read as signed and that surrounding spaces
    // are accepted.
    driver.send(item(number_id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u" -7 "));
    driver.send(item(password_id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"changed"));
    // The automatic check box toggles on a click, from the initial 1 to 0.
    driver.send(item(check_id), BM_CLICK);
    // A click on an automatic radio button also clears the others in its group, so R2 goes off and
    // the index read back is 0.
    driver.send(item(radio_first), BM_CLICK);
    driver.send(item(combo_id), 0x014E, 3);
    // Runs OnOK, which saves the controls into `values` before it ends the dialog.
    driver.send(dialog, WM_COMMAND, IDOK);
    EXPECT_EQ(task.result(), IDOK);
    EXPECT_EQ(values.name, u"beta");
    EXPECT_EQ(values.number, -7);
    EXPECT_EQ(values.check, 0);
    EXPECT_EQ(values.radio, 0);
    EXPECT_EQ(values.combo, 3);
    EXPECT_EQ(values.password.view(), u"changed");
}

TEST(DataExchange, ABadValueIsToldKeepsTheDialogOpenAndFocusesItsControl) {
    register_test_classes();
    // `bad` must be refused with `message`, and `good`, entered in the same control, must then let
    // the dialog close.
    struct Case {
        const char* name;
        int control;
        const char16_t* bad;
        const char16_t* good;
        std::u16string message;
    };
    // The bad values lie just past their limits: 2147483648 is one more than the largest int, and
    // "ninechars" has 9 characters where 8 are allowed. "eight ch" has exactly 8, counting the
    // space. The integer message is the built-in text, while the length message comes from the
    // module's strings.
    const Case cases[] = {
        {"no number", number_id, u"12x", u"12", u"Please enter an integer."},
        {"a number past 32 bits", number_id, u"2147483648", u"12", u"Please enter an integer."},
        {"a name past its limit (the text from the strings)", name_id, u"ninechars", u"eight ch",
         u"No more than 8 characters, please."},
    };
    const ui::DialogTemplate t = exchange_template();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        Values values;
        auto task = driver.start([&] { return ExchangeDialog(t, values).DoModal(); });
        const HWND dialog = driver.wait_for_window(exchange_dialog_id);
        ASSERT_NE(dialog, nullptr);
        const HWND control = GetDlgItem(dialog, c.control);
        driver.send(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.bad));
        // Announced before IDOK is sent, because the box opens while that message is still being
        // handled.
        driver.expect_box(c.message, IDOK);
        driver.send(dialog, WM_COMMAND, IDOK);
        EXPECT_TRUE(IsWindow(dialog));
        // Fail gave the focus to the control whose value was refused.
        EXPECT_EQ(driver.send(dialog, WM_ASK_FOCUS), c.control);
        ASSERT_EQ(driver.boxes().size(), 1u);
        EXPECT_EQ(driver.boxes()[0].caption, u"MFC test");
        // The mask keeps only the icon bits. The integer check passes plain MB_OK, so there the
        // exclamation mark is added by AfxMessageBox.
        EXPECT_EQ(driver.boxes()[0].type & 0xF0, MB_ICONEXCLAMATION);

        driver.send(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.good));
        driver.send(dialog, WM_COMMAND, IDOK);
        EXPECT_EQ(task.result(), IDOK);
        // The number changes only in the cases that edit it; in the name case it stays at the
        // initial 42.
        EXPECT_EQ(values.number, c.control == number_id ? 12 : 42);
    }
}

// The test module's resources must hold a template with this id, captioned "By id" and with a text
// control 10.
constexpr WORD by_id_dialog = 500;

class ByIdDialog : public CDialog {
public:
    ByIdDialog() : CDialog(by_id_dialog) {}
    std::u16string text = u"start";

protected:
    void DoDataExchange(CDataExchange* exchange) override { DDX_Text(exchange, 10, text); }
};

TEST(DialogResources, DialogsComeFromTheModulesTemplatesById) {
    UiDriver driver;
    std::u16string text;
    auto task = driver.start([&] {
        ByIdDialog dialog;
        const INT_PTR result = dialog.DoModal();
        // The dialog object ends with the lambda, so its text is copied out first.
        text = dialog.text;
        return result;
    });
    const HWND dialog = driver.wait_for_window(by_id_dialog);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(ui::test::window_text(dialog), u"By id");
    EXPECT_EQ(ui::test::window_text(GetDlgItem(dialog, 10)), u"start");
    driver.send(GetDlgItem(dialog, 10), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"typed"));
    // Return in the edit triggers the default button, so this covers the way from the keyboard to
    // OnOK.
    driver.press_key(GetDlgItem(dialog, 10), VK_RETURN);
    EXPECT_EQ(task.result(), IDOK);
    EXPECT_EQ(text, u"typed");

    const auto modeless = driver.run([] {
        ByIdDialog dialog;
        const BOOL made = dialog.Create(by_id_dialog);
        // A modeless dialog is bound and filled by the time Create returns, with no message loop
        // run in between.
        const bool bound = made && CWnd::FromHandlePermanent(dialog.m_hWnd) == &dialog &&
                           ui::test::window_text(GetDlgItem(dialog.m_hWnd, 10)) == u"start";
        dialog.DestroyWindow();
        // No template has this id, so the modal run reports -1 and the creation FALSE.
        CDialog missing(999u);
        // The handle is read after DestroyWindow and must be null by then, which shows that the
        // object let go of its window.
        return std::make_tuple(made, bound, dialog.m_hWnd, missing.DoModal(), missing.Create(999u));
    });
    EXPECT_EQ(modeless, std::make_tuple(TRUE, true, HWND{}, INT_PTR{-1}, FALSE));
}

TEST(Application, MessageBoxesTakeTheTitleAndTheDefaultIcon) {
    struct Case {
        const char* name;
        UINT type;
        UINT shown;
    };
    // A box without an icon gets the exclamation mark, except Abort/Retry/Ignore, which keeps its
    // type. An icon the caller names is left alone.
    const Case cases[] = {
        {"OK gets the exclamation", MB_OK, MB_OK | MB_ICONEXCLAMATION},
        {"Yes/No gets the exclamation", MB_YESNO, MB_YESNO | MB_ICONEXCLAMATION},
        {"a named icon stays", MB_OKCANCEL | MB_ICONINFORMATION, MB_OKCANCEL | MB_ICONINFORMATION},
        {"Abort/Retry/Ignore stays", MB_ABORTRETRYIGNORE, MB_ABORTRETRYIGNORE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        // Both boxes are announced in the order they will open, first the literal text and then
        // the string with id 7.
        driver.expect_box(u"Hello", IDOK);
        driver.expect_box(u"From the strings", IDOK);
        EXPECT_EQ(driver.run([&] { return AfxMessageBox(u"Hello", c.type); }), IDOK);
        EXPECT_EQ(driver.run([&] { return AfxMessageBox(7u, c.type); }), IDOK);
        ASSERT_EQ(driver.boxes().size(), 2u);
        EXPECT_EQ(driver.boxes()[0].type, c.shown);
        EXPECT_EQ(driver.boxes()[1].type, c.shown);
        EXPECT_EQ(driver.boxes()[0].caption, u"MFC test");
        EXPECT_EQ(driver.boxes()[0].owner, nullptr);
        // A message box switches the modeless state off only while it is open.
        EXPECT_TRUE(the_app.IsModelessEnabled());
    }
}

TEST(Application, TheWaitCursorShowsForItsScopeAndGivesTheCursorBack) {
    const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW), wait = LoadCursorW(nullptr, IDC_WAIT);
    // Gives the wait cursor a known cursor to restore. It comes before the driver so that this
    // call is not among the recorded ones.
    SetCursor(arrow);
    UiDriver driver;  // records from here on
    // The object is created and destroyed inside this one call, which should set the cursor
    // exactly twice.
    driver.run([] { CWaitCursor busy; });
    std::vector<std::uint64_t> set;
    for (const auto& call : driver.calls())
        if (call.function == "SetCursor") set.push_back(std::get<std::uint64_t>(call.arguments[0]));
    // Recorded arguments are plain 64-bit numbers, so the handles are converted for the
    // comparison.
    const auto value = [](HCURSOR c) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(c)); };
    EXPECT_EQ(set, (std::vector<std::uint64_t>{value(wait), value(arrow)}));
}

TEST(Application, AfxOleInitJoinsAnApartmentTheApplicationLeavesAtExit) {
    UiDriver driver;
    // Apartment membership belongs to a thread, so all the steps stay in a single run.
    const auto results = driver.run([] {
        const BOOL started = AfxOleInit();
        const BOOL again = AfxOleInit();
        // Asking for the other threading model fails on a thread that is already in a
        // single-threaded apartment, which proves that AfxOleInit joined one.
        const HRESULT while_joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        the_app.ExitInstance();
        // S_OK, as opposed to S_FALSE, means COM was not initialized on this thread any more. One
        // ExitInstance is thus enough after two AfxOleInit calls.
        const HRESULT after_exit = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Balances the successful call above, so the thread is left without an apartment.
        if (SUCCEEDED(after_exit)) CoUninitialize();
        return std::make_tuple(started, again, while_joined, after_exit);
    });
    EXPECT_EQ(results, std::make_tuple(TRUE, TRUE, RPC_E_CHANGED_MODE, S_OK));
}

}  // namespace
