// Modal loops: dialogs, dialog keys, nested boxes, WM_QUIT, pumping boxes,
// the unattended rule, and the recorders.

#include <gtest/gtest.h>

#include <string>

#include "ui/keys.h"
#include "ui/message_box.h"
#include "ui/notify.h"
#include "ui/shell.h"
#include "ui/timers.h"
#include "ui/ui_test_hooks.h"
#include "ui_driver.h"
#include "win32/clock_test_hooks.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/sync.h"

namespace {

// The tests run dialogs and message boxes for real and check the value each one ends with. Most
// start the blocking call on a UiDriver task, wait for the window, act on it from the test thread
// and only then read the task's result, which arrives once something has ended the loop.
// make_template and dialog_procedure supply a shared dialog whose end value tells the path taken:
// 42 for OK, a plain id for another button, 100 upwards for a nested box, 200 upwards for help.
// The unattended tests use no driver, so the loop has to end by its own idle rule.
constexpr WORD dialog_id = 100;
// Based on WM_APP because the WM_USER range is taken inside a dialog: DM_GETDEFID and DM_SETDEFID
// live there.
constexpr UINT WM_ASK_FOCUS = WM_APP + 1;
constexpr UINT WM_SHOW_BOX = WM_APP + 2;

// Name, OK (or a default button 7), Cancel when asked, two tab stops.
ui::DialogTemplate make_template(bool with_cancel, bool ok_is_default = true) {
    ui::DialogTemplate t;
    t.resource_id = dialog_id;
    t.caption = u"Test dialog";
    // run_modal clears WS_VISIBLE in its own copy and shows the dialog itself; a test that calls
    // CreateDialogIndirectParamW directly has to clear it to keep the dialog hidden.
    t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
    t.cx = 200;
    t.cy = 100;
    // The edit is the first tab stop, so it holds the focus when the dialog opens; the focus
    // checks for id 10 rest on this order.
    t.controls.push_back({10, u"Edit", u"", WS_VISIBLE | WS_TABSTOP, 0, 5, 5, 100, 12});
    // The flag swaps the default style between button 7 and OK, so exactly one of them has it. Tab
    // order is the order of insertion: 10, 7, OK, then Cancel.
    t.controls.push_back({7, u"Button", u"Seven", WS_VISIBLE | WS_TABSTOP |
                          (ok_is_default ? BS_PUSHBUTTON : BS_DEFPUSHBUTTON), 0, 5, 40, 40, 14});
    t.controls.push_back({IDOK, u"Button", u"OK", WS_VISIBLE | WS_TABSTOP |
                          (ok_is_default ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON), 0, 50, 40, 40, 14});
    // Without this button GetDlgItem(dialog, IDCANCEL) finds nothing, which sends the idle rule on
    // to the default button.
    if (with_cancel)
        t.controls.push_back({IDCANCEL, u"Button", u"Cancel", WS_VISIBLE | WS_TABSTOP, 0, 95, 40, 40, 14});
    return t;
}

// Ends with the command's id (OK as 42); answers WM_ASK_FOCUS with the
// focused control's id; WM_SHOW_BOX shows a box and ends with 100 + its answer;
// WM_HELP ends with 200 + the id of the control help was asked for.
INT_PTR dialog_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    // TRUE leaves the choice of the focus to the dialog manager, which takes the first tab stop.
    case WM_INITDIALOG: return TRUE;
    case WM_COMMAND: {
        const int id = LOWORD(static_cast<DWORD>(wparam));
        // OK becomes 42 so that its result can't be mistaken for a raw button id; button 7 ends
        // with 7 and Cancel with IDCANCEL.
        EndDialog(dialog, id == IDOK ? 42 : id);
        return TRUE;
    }
    case WM_ASK_FOCUS:
        // A dialog procedure's return value only says whether the message was handled. The
        // sender's answer has to go through DWLP_MSGRESULT, or the control id would be lost.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, GetDlgCtrlID(GetFocus()));
        return TRUE;
    case WM_SHOW_BOX:
        // The box runs its own loop inside this message, so EndDialog is reached only after the
        // box has been answered: IDNO (7) ends the dialog with 107.
        EndDialog(dialog, 100 + MessageBoxW(dialog, u"inner", u"Question", MB_YESNO));
        return TRUE;
    case WM_HELP:
        EndDialog(dialog, 200 + reinterpret_cast<const HELPINFO*>(lparam)->iCtrlId);
        return TRUE;
    default: return FALSE;
    }
}

TEST(Modal, ADialogReturnsItsEndValueServesSendsAndReenablesItsOwner) {
    UiDriver driver;
    HWND owner = nullptr;
    auto task = driver.start([&] {
        owner = CreateWindowExW(0, u"Static", u"Owner", WS_VISIBLE, 0, 0, 300, 200, nullptr,
                                nullptr, nullptr, nullptr);
        const ui::DialogTemplate t = make_template(true);
        const INT_PTR result = DialogBoxIndirectParamW(nullptr, &t, owner, dialog_procedure, 0);
        // Read before DestroyWindow, since a destroyed handle could no longer show that run_modal
        // enabled the owner again.
        const bool enabled_again = IsWindowEnabled(owner);
        DestroyWindow(owner);
        return std::make_pair(result, enabled_again);
    });
    const HWND dialog = driver.wait_for_window(dialog_id);
    ASSERT_NE(dialog, nullptr);
    // The task sets owner before it makes the dialog, and run_modal disables the owner before it
    // shows the dialog.
    EXPECT_FALSE(IsWindowEnabled(owner));
    EXPECT_EQ(GetWindow(dialog, GW_OWNER), owner);
    EXPECT_EQ(driver.send(dialog, WM_ASK_FOCUS), 10);  // a cross-thread send inside the loop
    driver.send(dialog, WM_COMMAND, IDOK);
    EXPECT_EQ(task.result(), std::make_pair(INT_PTR{42}, true));
}

TEST(Modal, DialogKeysMoveTheFocusPressTheDefaultButtonCancelAndAskHelp) {
    struct Case {
        const char* name;
        bool ok_is_default;
        // The last key is the one that ends the dialog; the keys before it only move the focus or
        // switch Shift.
        std::vector<int> keys;  // VK_SHIFT toggles the shift state
        INT_PTR result;
        int focus_before_end;
    };
    // Two Tabs go from 10 over 7 to OK, where Enter gives 42. One Shift+Tab from 10 wraps back to
    // Cancel, where Enter gives IDCANCEL even though OK is the template's default. F1 on the edit
    // gives 200 + 10.
    const Case cases[] = {
        {"Enter presses OK", true, {VK_RETURN}, 42, 10},
        {"Enter presses the default button", false, {VK_RETURN}, 7, 10},
        {"Escape cancels", true, {VK_ESCAPE}, IDCANCEL, 10},
        {"F1 asks help for the focused control", true, {VK_F1}, 210, 10},
        {"Tab, Tab: Enter on a focused push button", true, {VK_TAB, VK_TAB, VK_RETURN}, 42, IDOK},
        {"Shift+Tab wraps to the last stop", true, {VK_SHIFT, VK_TAB, VK_SHIFT, VK_RETURN}, IDCANCEL,
         IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        auto task = driver.start([&] {
            const ui::DialogTemplate t = make_template(true, c.ok_is_default);
            return DialogBoxIndirectParamW(nullptr, &t, nullptr, dialog_procedure, 0);
        });
        const HWND dialog = driver.wait_for_window(dialog_id);
        ASSERT_NE(dialog, nullptr);
        bool shift = false;
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            // Shift only changes the key state and sends no key to the dialog. The second entry
            // releases it, so that Enter arrives unshifted.
            if (c.keys[i] == VK_SHIFT) {
                ui::test::set_key_state(VK_SHIFT, shift = !shift);
                continue;
            }
            // Asked before the last key, because afterwards the dialog may be gone and unable to
            // answer.
            if (i + 1 == c.keys.size()) {
                EXPECT_EQ(driver.send(dialog, WM_ASK_FOCUS), c.focus_before_end);
            }
            // The target is looked up anew for each key, as an earlier Tab may have moved the
            // focus.
            const HWND focus = GetDlgItem(dialog, static_cast<int>(driver.send(dialog, WM_ASK_FOCUS)));
            driver.press_key(focus, c.keys[i]);
        }
        EXPECT_EQ(task.result(), c.result);
    }
}

TEST(Modal, ABoxInsideADialogUnwindsInOrder) {
    UiDriver driver;
    // Scripted before the dialog starts, so the answer is ready when the inner loop first runs
    // idle and asks the responder.
    driver.expect_box(u"inner", IDNO);
    auto task = driver.start([] {
        const ui::DialogTemplate t = make_template(true);
        return DialogBoxIndirectParamW(nullptr, &t, nullptr, dialog_procedure, 0);
    });
    const HWND dialog = driver.wait_for_window(dialog_id);
    // Posted, not sent: the handler returns only after the box is answered, and a send would hold
    // the test thread for that long.
    driver.post(dialog, WM_SHOW_BOX);
    EXPECT_EQ(task.result(), 100 + IDNO);
    const auto boxes = driver.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, dialog);
    EXPECT_EQ(boxes[0].caption, u"Question");
    EXPECT_EQ(boxes[0].type, MB_YESNO);
    EXPECT_EQ(boxes[0].answer, IDNO);
    EXPECT_EQ(boxes[0].thread, task.thread_id());
}

TEST(Modal, WmQuitEndsABoxAndIsPostedAgain) {
    UiDriver driver;
    // The box is held without an answer, so WM_QUIT is what ends its loop.
    driver.hold_box(u"wait");
    auto task = driver.start([] {
        const int answer = MessageBoxW(nullptr, u"wait", u"Waiting", MB_OKCANCEL | MB_SYSTEMMODAL);
        MSG msg;
        // run_modal posts WM_QUIT again with the exit code it took, so the next peek on this
        // thread must find it with 5 in wParam.
        const bool again = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) && msg.message == WM_QUIT &&
                           msg.wParam == 5;
        return std::make_pair(answer, again);
    });
    ASSERT_NE(driver.wait_for_window(u"Waiting"), nullptr);
    ASSERT_TRUE(PostThreadMessageW(task.thread_id(), WM_QUIT, 5, 0));
    // 0 is no button's id, which lets a caller tell a quit from an answer.
    EXPECT_EQ(task.result(), std::make_pair(0, true));
    ASSERT_EQ(driver.boxes().size(), 1u);
    EXPECT_EQ(driver.boxes()[0].answer, 0);
}

// Globals, because a window procedure can't capture the test's locals; the test resets the count
// before use.
int reentered = 0;
bool in_box = false;
LRESULT counting_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Counts only while MessageBoxW is running, so a message dispatched before or after the box
    // doesn't pass for one the box pumped.
    if ((message == WM_APP || message == WM_TIMER) && in_box) ++reentered;
    // A timer repeats until killed; stopping it at the first tick keeps its share of the count at
    // one.
    if (message == WM_TIMER) KillTimer(window, wparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

TEST(Modal, ABoxPumpsPostedMessagesAndDueTimersThenTakesTheScriptedAnswer) {
    reentered = 0;
    UiDriver driver;
    driver.expect_box([](const ui::test::BoxRequest& box) { return box.caption == u"Pump"; }, IDRETRY);
    const int answer = driver.run([&] {
        const HWND window = CreateWindowExW(0, u"Static", u"pumped", 0, 0, 0, 10, 10, nullptr,
                                            nullptr, nullptr, nullptr);
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(counting_procedure));
        SetTimer(window, 1, 50, nullptr);
        // Moving the fake clock 60 ms makes the 50 ms timer due before the box opens, without real
        // waiting.
        driver.clock().advance(60);
        PostMessageW(window, WM_APP, 0, 0);
        in_box = true;
        // The window is also the box's owner and is disabled meanwhile, which stops input but not
        // posted messages or timers. The loop asks the responder only when the queue is empty, so
        // WM_APP and WM_TIMER both arrive before IDRETRY: two in all.
        const int result = MessageBoxW(window, u"pump", u"Pump", MB_RETRYCANCEL);
        in_box = false;
        DestroyWindow(window);
        return result;
    });
    EXPECT_EQ(answer, IDRETRY);
    EXPECT_EQ(reentered, 2);
}

TEST(Modal, EveryLoopAsksTheThreadsMessageFilterFirst) {
    UiDriver driver;
    auto task = driver.start([] {
        int filtered = 0;
        ui::set_thread_message_filter([&](MSG& msg) {
            // Returning false hands the message on to IsDialogMessageW, so Enter still presses OK.
            if (msg.message != WM_KEYDOWN || msg.wParam != VK_ESCAPE) return false;
            ++filtered;  // the dialog never sees this Escape
            return true;
        });
        const ui::DialogTemplate t = make_template(true);
        const INT_PTR result = DialogBoxIndirectParamW(nullptr, &t, nullptr, dialog_procedure, 0);
        // Removed before the lambda returns, because the filter refers to its local counter.
        ui::set_thread_message_filter(nullptr);
        return std::make_pair(result, filtered);
    });
    const HWND dialog = driver.wait_for_window(dialog_id);
    driver.press_key(GetDlgItem(dialog, 10), VK_ESCAPE);
    EXPECT_TRUE(IsWindowVisible(dialog));
    driver.press_key(GetDlgItem(dialog, 10), VK_RETURN);
    // An Escape that got through would have ended the dialog with IDCANCEL; 42 shows that Enter
    // did, and 1 that the filter took a single Escape.
    EXPECT_EQ(task.result(), std::make_pair(INT_PTR{42}, 1));
}

TEST(Dialogs, ItemsTextNumbersChecksDefaultButtonAndDialogUnits) {
    ui::DialogTemplate t = make_template(true);
    t.style &= ~WS_VISIBLE;
    t.controls.push_back({30, u"Button", u"Check", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0, 5, 60, 60, 10});
    const HWND dialog = CreateDialogIndirectParamW(nullptr, &t, nullptr, dialog_procedure, 0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(IsWindowVisible(dialog));
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), 10);  // the procedure answered TRUE to WM_INITDIALOG

    struct Case {
        const char16_t* text;
        BOOL is_signed;
        UINT value;
        BOOL translated;
    };
    // Blanks around a number are accepted, a trailing letter is not. The range depends on the sign
    // flag: 4294967295 is the largest unsigned value, while 2147483648 is already one too many
    // when signed.
    const Case cases[] = {
        {u"123", FALSE, 123, TRUE},   {u"  -45 ", TRUE, static_cast<UINT>(-45), TRUE},
        {u"-45", FALSE, 0, FALSE},    {u"4294967295", FALSE, 4294967295u, TRUE},
        {u"4294967296", FALSE, 0, FALSE}, {u"2147483648", TRUE, 0, FALSE},
        {u"12a", FALSE, 0, FALSE},    {u"", FALSE, 0, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        ASSERT_TRUE(SetDlgItemTextW(dialog, 10, c.text));
        // Starts as neither TRUE nor FALSE, so the check fails if the call leaves it unwritten.
        BOOL translated = -1;
        EXPECT_EQ(GetDlgItemInt(dialog, 10, &translated, c.is_signed), c.value);
        EXPECT_EQ(translated, c.translated);
    }
    // As a UINT the value is 4294967289; the last argument makes it read as signed and written as
    // "-7".
    EXPECT_TRUE(SetDlgItemInt(dialog, 10, static_cast<UINT>(-7), TRUE));
    WCHAR text[8];
    EXPECT_EQ(GetDlgItemTextW(dialog, 10, text, 8), 2u);
    EXPECT_EQ(std::u16string(text), u"-7");
    EXPECT_EQ(GetDlgItemTextW(dialog, 99, text, 8), 0u);  // no such item: empty
    EXPECT_EQ(text[0], 0);

    EXPECT_EQ(IsDlgButtonChecked(dialog, 30), BST_UNCHECKED);
    EXPECT_TRUE(CheckDlgButton(dialog, 30, BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(dialog, 30), BST_CHECKED);
    // A click toggles an automatic check box, so the checked state set above goes back to
    // unchecked.
    SendDlgItemMessageW(dialog, 30, BM_CLICK, 0, 0);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 30), BST_UNCHECKED);

    EXPECT_EQ(SendMessageW(dialog, DM_GETDEFID, 0, 0), MAKELONG(IDOK, DC_HASDEFID));
    // Changing the default also moves the button style: 7 gains BS_DEFPUSHBUTTON and OK falls back
    // to BS_PUSHBUTTON.
    SendMessageW(dialog, DM_SETDEFID, 7, 0);
    EXPECT_EQ(SendMessageW(dialog, DM_GETDEFID, 0, 0), MAKELONG(7, DC_HASDEFID));
    EXPECT_EQ(GetWindowLongPtrW(GetDlgItem(dialog, 7), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
    EXPECT_EQ(GetWindowLongPtrW(GetDlgItem(dialog, IDOK), GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON);

    // With a base of 6 by 13 pixels the corners become 6, 13, 12 and 26. Starting away from zero
    // shows that positions are scaled as well as sizes.
    RECT units{4, 8, 8, 16};
    EXPECT_TRUE(MapDialogRect(dialog, &units));
    EXPECT_EQ(units.right - units.left, 6);   // 4 horizontal units: one base width
    EXPECT_EQ(units.bottom - units.top, 13);  // 8 vertical units: one base height
    EXPECT_TRUE(DestroyWindow(dialog));
}

TEST(Unattended, DialogsAndBoxesCancelThemselvesOnceIdle) {
    // Clears earlier records, since the count at the end must cover these cases alone.
    ui::test::clear_records();
    const std::size_t windows_before = ui::test::live_window_count();
    struct Case {
        const char* name;
        std::function<INT_PTR()> show;
        INT_PTR result;
    };
    // Without Cancel, the idle rule asks DM_GETDEFID, gets 7 and presses that button, so the
    // procedure itself ends the dialog with 7. Boxes skip the button press and end directly with
    // the answer worked out from their type.
    const Case cases[] = {
        {"dialog with Cancel", [] { auto t = make_template(true);
             return DialogBoxIndirectParamW(nullptr, &t, nullptr, dialog_procedure, 0); }, IDCANCEL},
        {"dialog without Cancel: its default button", [] { auto t = make_template(false, false);
             return DialogBoxIndirectParamW(nullptr, &t, nullptr, dialog_procedure, 0); }, 7},
        {"box with Cancel", [] { return INT_PTR{MessageBoxW(nullptr, u"q", u"c", MB_YESNOCANCEL)}; }, IDCANCEL},
        {"box without Cancel: its default button",
         [] { return INT_PTR{MessageBoxW(nullptr, u"q", u"c", MB_YESNO | MB_DEFBUTTON2)}; }, IDNO},
        {"a lone OK", [] { return INT_PTR{MessageBoxW(nullptr, u"q", u"c", MB_OK)}; }, IDOK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.show(), c.result);
    }
    EXPECT_EQ(ui::test::live_window_count(), windows_before);
    std::size_t traced = 0;
    for (const auto& call : ui::test::recorded_calls()) traced += call.function == "unattended";
    // One trace per case also shows that pressing the button was enough: the forced end on a
    // second idle turn would add another record.
    EXPECT_EQ(traced, std::size(cases));
}

TEST(Unattended, ATemplateWithAnUnknownClassFailsAndLeavesNothing) {
    ui::DialogTemplate t = make_template(true);
    // The unknown class comes last, after controls that can be made, so the window count would
    // reveal any left behind.
    t.controls.push_back({20, u"NoSuchClass", u"", WS_VISIBLE, 0, 0, 0, 10, 10});
    const std::size_t before = ui::test::live_window_count();
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &t, nullptr, dialog_procedure, 0), -1);
    EXPECT_EQ(CreateDialogIndirectParamW(nullptr, &t, nullptr, dialog_procedure, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    EXPECT_EQ(ui::test::live_window_count(), before);
}

TEST(Recorders, RecordEachCallAndActOnNothing) {
    ui::test::clear_records();
    // Both time readings come from this clock, so comparing the years doesn't depend on the
    // machine's own time.
    win32::FakeClock clock;
    win32::ScopedClock scoped(clock);
    SYSTEMTIME before{}, after{};
    GetSystemTime(&before);
    // The third field is the day of the week, which the expected record below leaves out.
    const SYSTEMTIME server{2031, 5, 2, 14, 9, 30, 0, 0};
    EXPECT_TRUE(SetSystemTime(&server));
    GetSystemTime(&after);
    EXPECT_EQ(after.wYear, before.wYear);

    EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT | EWX_FORCEIFHUNG, SHTDN_REASON_FLAG_PLANNED));
    // ShellExecuteW reports success as a value above 32, not as a real handle.
    EXPECT_GT(reinterpret_cast<std::uintptr_t>(
                  ShellExecuteW(nullptr, u"open", u"https://example.invalid/", nullptr, nullptr, SW_SHOWNORMAL)),
              32u);
    EXPECT_EQ(HtmlHelpW(GetDesktopWindow(), u"help.chm", HH_DISPLAY_TOPIC, 0), nullptr);
    PROCESS_INFORMATION process{};
    // A writable array, because CreateProcessW takes its command line as a buffer it may change.
    WCHAR command[] = u"notepad.exe file.txt";
    EXPECT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               nullptr, &process));
    // A zero timeout succeeds only if the process handle is already signalled, so code that waits
    // for the process isn't held up.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(process.hProcess));
    EXPECT_TRUE(CloseHandle(process.hThread));
    EXPECT_TRUE(MessageBeep(MB_ICONEXCLAMATION));
    const HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
    EXPECT_EQ(LoadCursorW(nullptr, IDC_WAIT), wait);
    const HCURSOR previous = SetCursor(wait);
    EXPECT_EQ(SetCursor(previous), wait);

    using A = ui::test::Argument;
    // Listed in call order, since records are compared by index. Null strings are expected as
    // empty ones and null handles as 0; 18 is EWX_REBOOT (2) together with EWX_FORCEIFHUNG (16).
    const std::vector<std::pair<std::string, std::vector<A>>> expected = {
        {"SetSystemTime", {A{2031u}, A{5u}, A{14u}, A{9u}, A{30u}, A{0u}, A{0u}}},
        {"ExitWindowsEx", {A{18u}, A{0x80000000u}}},
        {"ShellExecuteW", {A{0u}, A{u"open"}, A{u"https://example.invalid/"}, A{u""}, A{u""}, A{1u}}},
        {"HtmlHelpW", {A{reinterpret_cast<std::uintptr_t>(GetDesktopWindow())}, A{u"help.chm"}, A{0u}, A{0u}}},
        {"CreateProcessW", {A{u""}, A{u"notepad.exe file.txt"}, A{0u}, A{u""}}},
        {"MessageBeep", {A{0x30u}}},
    };
    const auto calls = ui::test::recorded_calls();
    ASSERT_GE(calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(calls[i].function, expected[i].first);
        EXPECT_EQ(calls[i].arguments, expected[i].second);
    }
    // Cleared first, so the error read below must come from the failed call.
    SetLastError(0);
    EXPECT_FALSE(SetSystemTime(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
