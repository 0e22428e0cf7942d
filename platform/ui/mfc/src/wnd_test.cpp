// CWnd: message maps (commands, notifications, reflection, registered
// messages, a throwing handler), binding and subclassing, WM_NCDESTROY, and
// PreTranslateMessage inside a modal loop.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mfc/dialog.h"
#include "support/recording_sink.h"
#include "ui/keys.h"
#include "ui_driver.h"
#include "vxlx/error.h"

namespace {

// Binds small CWnd classes to windows and checks where messages end up. Sent messages run through
// the message maps, whose handlers log a line or return a number that the test compares. The
// subclassing tests swap a window procedure in and out and count WM_NCDESTROY in the original one,
// so ncdestroy_count has to be reset before each destruction. The last test runs a modal dialog
// inside a driver task while the test body presses keys, and reads what the dialog recorded once
// the task has ended.
constexpr UINT WM_THROW = WM_APP + 5;
constexpr UINT WM_PLAIN = WM_APP + 6;
constexpr int reflecting_button = 11, plain_button = 12, list_id = 13;
// A variable because RegisterWindowMessageW hands out the id at run time. The map of MapParent
// names it, so it must be filled before the message is sent.
UINT registered_message = 0;

// Without a parent the window is a popup. With one it is a child, and the HMENU argument then
// carries its control id, which GetDlgCtrlID reads back later.
HWND make_window(LPCWSTR class_name, LPCWSTR text, HWND parent = nullptr, int id = 0) {
    const DWORD style = parent ? WS_CHILD | WS_VISIBLE : WS_POPUP | WS_VISIBLE;
    return CreateWindowExW(0, class_name, text, style, 0, 0, 100, 50, parent,
                           reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(id)), nullptr,
                           nullptr);
}

// Records what its map handled.
class MapParent : public CWnd {
public:
    std::vector<std::string> log;

protected:
    void OnPlainClicked() { log.push_back("clicked 12"); }
    // The map lists button 11 as well, so a click that its control failed to take first would show
    // up in the log as this line.
    void OnReflectingClicked() { log.push_back("parent saw 11"); }
    // The answer travels through result: the 7 written here is what the sender of WM_NOTIFY gets
    // back.
    void OnListDoubleClick(NMHDR* header, LRESULT* result) {
        log.push_back("double click " + std::to_string(header->idFrom));
        *result = 7;
    }
    // Answering wparam plus one shows that the argument arrived: 41 sent gives 42.
    LRESULT OnRegistered(WPARAM wparam, LPARAM) { return static_cast<LRESULT>(wparam) + 1; }
    // Needs no return statement because the throw leaves the function. The caller still gets a 0,
    // supplied by the code that dispatches to the map.
    LRESULT OnThrow(WPARAM, LPARAM) { VXLX_throw(0xE0800003); }
    LRESULT OnPlain(WPARAM, LPARAM) { return 99; }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(MapParent, CWnd)
    ON_BN_CLICKED(plain_button, &MapParent::OnPlainClicked)
    ON_BN_CLICKED(reflecting_button, &MapParent::OnReflectingClicked)
    ON_NOTIFY(NM_DBLCLK, list_id, &MapParent::OnListDoubleClick)
    ON_REGISTERED_MESSAGE(registered_message, &MapParent::OnRegistered)
    ON_MESSAGE(WM_THROW, &MapParent::OnThrow)
    ON_MESSAGE(WM_PLAIN, &MapParent::OnPlain)
END_MESSAGE_MAP()

// A control that handles its own click and double click (reflected).
class ReflectingButton : public CWnd {
public:
    // Borrowed from the parent object, so entries of both sides share one sequence. It must be set
    // before the first reflected message, as the handlers use it unchecked.
    std::vector<std::string>* log = nullptr;

protected:
    void OnReflectedClick() { log->push_back("button took its click"); }
    void OnReflectedDoubleClick(NMHDR*, LRESULT* result) {
        log->push_back("button took its double click");
        *result = 5;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ReflectingButton, CWnd)
    ON_CONTROL_REFLECT(BN_CLICKED, &ReflectingButton::OnReflectedClick)
    ON_NOTIFY_REFLECT(NM_DBLCLK, &ReflectingButton::OnReflectedDoubleClick)
END_MESSAGE_MAP()

TEST(MessageMaps, CommandsNotificationsReflectionAndRegisteredMessagesReachTheirHandlers) {
    registered_message = RegisterWindowMessageW(u"VxMfc.Test.Message");
    MapParent parent;
    ReflectingButton reflecting;
    reflecting.log = &parent.log;
    ASSERT_TRUE(parent.SubclassWindow(make_window(u"Static", u"parent")));
    const HWND reflecting_window = make_window(u"Button", u"r", parent, reflecting_button);
    const HWND plain = make_window(u"Button", u"p", parent, plain_button);
    const HWND list = make_window(u"Static", u"list", parent, list_id);
    // Of the three children this is the one bound to an object. The plain button and the list have
    // no map of their own, so the parent's entries answer for them.
    ASSERT_TRUE(reflecting.SubclassWindow(reflecting_window));

    // Builds the message a button sends its parent: id in the low word, notification code in the
    // high word, the control's handle in lparam. For the plain button the low word is 12.
    auto command = [&](HWND control) {
        return parent.SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), BN_CLICKED),
                                  reinterpret_cast<LPARAM>(control));
    };
    auto notify = [&](HWND control) {
        // The header can live on the stack because SendMessage returns after the handler has run.
        NMHDR header{control, static_cast<UINT_PTR>(GetDlgCtrlID(control)), NM_DBLCLK};
        return parent.SendMessage(WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
    };
    struct Case {
        const char* name;
        std::function<LRESULT()> send;
        LRESULT answer;
        std::vector<std::string> log;
    };
    // The log is compared whole, so an entry from the wrong side fails the case too. Handlers that
    // just return a value expect an empty log. The 6 for WM_GETTEXTLENGTH is the length of the
    // caption "parent".
    const Case cases[] = {
        {"a click goes to the parent's map", [&] { return command(plain); }, 1, {"clicked 12"}},
        {"a reflected click stays with the control",
         [&] { return command(reflecting_window); }, 1, {"button took its click"}},
        {"a notification with its result", [&] { return notify(list); }, 7, {"double click 13"}},
        {"a reflected notification with the control's result",
         [&] { return notify(reflecting_window); }, 5, {"button took its double click"}},
        {"a registered message",
         [&] { return parent.SendMessage(registered_message, 41); }, 42, {}},
        {"a private message", [&] { return parent.SendMessage(WM_PLAIN); }, 99, {}},
        {"a message of no entry goes to the window's own procedure",
         [&] { return parent.SendMessage(WM_GETTEXTLENGTH); }, 6, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parent.log.clear();
        EXPECT_EQ(c.send(), c.answer);
        EXPECT_EQ(parent.log, c.log);
    }
    // Destroying the parent destroys its children as well, so both objects must have lost their
    // handle afterwards.
    parent.DestroyWindow();
    EXPECT_EQ(parent.m_hWnd, nullptr);
    EXPECT_EQ(reflecting.m_hWnd, nullptr);
}

TEST(MessageMaps, AThrownErrorCodeIsTracedAnsweredZeroAndTheLoopGoesOn) {
    RecordingSink sink;
    MapParent parent;
    ASSERT_TRUE(parent.SubclassWindow(make_window(u"Static", u"parent")));
    // The exception must not escape from SendMessage; the sender sees 0 instead.
    EXPECT_EQ(parent.SendMessage(WM_THROW), 0);
    parent.PostMessage(WM_THROW);
    parent.PostMessage(WM_PLAIN);
    MSG msg;
    int dispatched = 0;
    // PeekMessageW returns FALSE on an empty queue, so the loop ends without a WM_QUIT. The
    // throwing message is queued first, so counting 2 shows that the one behind it was still
    // dispatched.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
        ++dispatched;
    }
    EXPECT_EQ(dispatched, 2);
    EXPECT_EQ(parent.SendMessage(WM_PLAIN), 99);
    const auto lines = sink.lines();
    // One line for the sent WM_THROW and one for the posted one; WM_PLAIN adds none.
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("Error [e0800003]: ", 0), 0u) << line;
    parent.DestroyWindow();
}

// Counts WM_NCDESTROY per window of its class.
int ncdestroy_count = 0;
// The original procedure of the counting class. It sees a message while no object is bound, or
// when the bound object passes the message on.
LRESULT counting_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCDESTROY) ++ncdestroy_count;
    return DefWindowProcW(window, message, wparam, lparam);
}

void register_counting_class() {
    // The static runs the registration once per process, since registering the same class name
    // twice fails. A failed ASSERT_TRUE here leaves this helper, not the test that called it.
    static const bool registered = [] {
        WNDCLASSEXW c{};
        c.cbSize = sizeof c;
        c.lpfnWndProc = counting_procedure;
        c.lpszClassName = u"VxMfcCounting";
        return RegisterClassExW(&c) != 0;
    }();
    ASSERT_TRUE(registered);
}

// Gives the window back at WM_DESTROY, as the dialog base does.
class UnsubclassAtDestroy : public CWnd {
protected:
    // WM_NCDESTROY comes after WM_DESTROY, so giving the window back here lets the original
    // procedure receive that last message directly.
    void OnDestroy() {
        UnsubclassWindow();
        CWnd::OnDestroy();
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(UnsubclassAtDestroy, CWnd)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

// A heap object that deletes itself after its window's last message.
class SelfDeleting : public CWnd {
public:
    explicit SelfDeleting(bool* deleted) : deleted_(deleted) {}
    ~SelfDeleting() override { *deleted_ = true; }

protected:
    // Requires an object made with new, and nothing may touch the object after this call.
    void PostNcDestroy() override { delete this; }

private:
    // Belongs to the test and must outlive the object, because the destructor writes through it.
    bool* deleted_;
};

TEST(Subclassing, TheReplacedProcedureComesBackAndGetsWmNcDestroyOnce) {
    register_counting_class();
    const auto procedure_of = [](HWND w) { return GetWindowLongPtrW(w, GWLP_WNDPROC); };
    const auto own = reinterpret_cast<LONG_PTR>(&counting_procedure);

    {
        SCOPED_TRACE("unsubclassed by hand; a second object is refused");
        const HWND window = make_window(u"VxMfcCounting", u"w");
        CWnd first, second;
        ASSERT_TRUE(first.SubclassWindow(window));
        EXPECT_NE(procedure_of(window), own);
        // A window has one permanent object at a time. The refused one stays without a handle and
        // the first binding is untouched.
        EXPECT_FALSE(second.SubclassWindow(window));
        EXPECT_EQ(second.m_hWnd, nullptr);
        EXPECT_EQ(CWnd::FromHandlePermanent(window), &first);
        EXPECT_EQ(first.UnsubclassWindow(), window);
        EXPECT_EQ(procedure_of(window), own);
        EXPECT_EQ(CWnd::FromHandlePermanent(window), nullptr);
        // With no permanent object left, FromHandle answers a temporary one, and the same one
        // again while the window lives.
        CWnd* temporary = CWnd::FromHandle(window);
        ASSERT_NE(temporary, nullptr);
        EXPECT_EQ(temporary->m_hWnd, window);
        EXPECT_EQ(CWnd::FromHandle(window), temporary);
        ncdestroy_count = 0;
        DestroyWindow(window);
        EXPECT_EQ(ncdestroy_count, 1);
        EXPECT_EQ(CWnd::FromHandle(window), nullptr);  // stale
    }
    {
        SCOPED_TRACE("unsubclassed at WM_DESTROY");
        UnsubclassAtDestroy object;
        const HWND window = make_window(u"VxMfcCounting", u"w");
        ASSERT_TRUE(object.SubclassWindow(window));
        ncdestroy_count = 0;
        DestroyWindow(window);
        EXPECT_EQ(ncdestroy_count, 1);
        EXPECT_EQ(object.m_hWnd, nullptr);
    }
    {
        SCOPED_TRACE("bound to the end: PostNcDestroy deletes the heap object");
        bool deleted = false;
        // There is no delete in the test: destroying the window has to lead to PostNcDestroy, and
        // the flag proves that it did.
        auto* object = new SelfDeleting(&deleted);
        const HWND window = make_window(u"VxMfcCounting", u"w");
        ASSERT_TRUE(object->SubclassWindow(window));
        ncdestroy_count = 0;
        DestroyWindow(window);
        EXPECT_EQ(ncdestroy_count, 1);
        EXPECT_TRUE(deleted);
        EXPECT_EQ(CWnd::FromHandlePermanent(window), nullptr);
    }
}

TEST(Subclassing, BadHandlesAreRefused) {
    // Destroyed at once to get a handle that was valid and no longer is.
    const HWND window = make_window(u"Static", u"w");
    DestroyWindow(window);
    CWnd object;
    EXPECT_EQ(CWnd::FromHandle(nullptr), nullptr);
    EXPECT_EQ(CWnd::FromHandle(window), nullptr);
    EXPECT_FALSE(object.Attach(window));
    EXPECT_FALSE(object.SubclassWindow(window));
    EXPECT_FALSE(object.SubclassWindow(nullptr));
    // Nothing was ever bound, so there is no window to give back.
    EXPECT_EQ(object.UnsubclassWindow(), nullptr);
}

constexpr WORD key_dialog_id = 300;
constexpr int edit_id = 10;

ui::DialogTemplate key_template() {
    ui::DialogTemplate t;
    t.resource_id = key_dialog_id;
    t.caption = u"Keys";
    t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
    t.cx = 200;
    t.cy = 100;
    t.controls.push_back({edit_id, u"Edit", u"", WS_VISIBLE | WS_TABSTOP, 0, 5, 5, 100, 12});
    // As the default button it is what Enter presses, which ends the dialog with IDOK.
    t.controls.push_back({IDOK, u"Button", u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 5, 40, 40, 14});
    t.controls.push_back({IDCANCEL, u"Button", u"Cancel", WS_VISIBLE | WS_TABSTOP, 0, 50, 40, 40, 14});
    return t;
}

// Sees the keys of its controls; takes Escape.
class KeyDialog : public CDialog {
public:
    // Passes the template by address. In the test it is a local of the outer function and so
    // outlives the dialog.
    explicit KeyDialog(const ui::DialogTemplate& t) { InitModalIndirect(&t); }
    std::vector<std::pair<UINT, HWND>> seen;

    // Records before deciding, so a swallowed Escape is in the list too. TRUE ends the handling
    // here: the key is neither translated nor seen by the dialog keys, which would otherwise
    // cancel the dialog.
    BOOL PreTranslateMessage(MSG* msg) override {
        seen.emplace_back(msg->message, msg->hwnd);
        if (msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE) return TRUE;
        return CDialog::PreTranslateMessage(msg);
    }
};

TEST(PreTranslate, TheParentOfAControlSeesKeysBeforeTheyAreTranslated) {
    UiDriver driver;
    const ui::DialogTemplate t = key_template();
    std::vector<std::pair<UINT, HWND>> seen;
    auto task = driver.start([&] {
        KeyDialog dialog(t);
        const INT_PTR result = dialog.DoModal();
        // Copied out because the dialog object dies with the lambda.
        seen = dialog.seen;
        return result;
    });
    const HWND dialog = driver.wait_for_window(key_dialog_id);
    ASSERT_NE(dialog, nullptr);
    const HWND edit = GetDlgItem(dialog, edit_id);
    driver.press_key(edit, 'A');
    driver.press_key(edit, VK_ESCAPE);  // taken: the dialog stays
    EXPECT_TRUE(IsWindow(dialog));
    // Key 'A' without Shift types a small letter, and the swallowed Escape added nothing.
    EXPECT_EQ(ui::test::window_text(edit), u"a");
    driver.press_key(edit, VK_RETURN);  // the dialog keys still run after the filter
    // Must come before seen is read, since the task fills it after DoModal returns.
    EXPECT_EQ(task.result(), IDOK);
    ASSERT_GE(seen.size(), 2u);
    // One key press passes the filter twice: first as WM_KEYDOWN, then as the WM_CHAR made from
    // it.
    EXPECT_EQ(seen[0], std::make_pair(WM_KEYDOWN, edit));
    EXPECT_EQ(seen[1], std::make_pair(WM_CHAR, edit));
}

}  // namespace
