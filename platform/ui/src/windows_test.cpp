// Windows: destruction order, subclassing, stale handles, text buffers,
// registered messages, broadcasts, timers, and one platform per process.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ui/device_change.h"
#include "ui/dialogs.h"
#include "ui/timers.h"
#include "ui/ui_test_hooks.h"
#include "ui/windows.h"
#include "ui_driver.h"
#include "win32/clock_test_hooks.h"
#include "win32/errors.h"
#include "win32/threads.h"

namespace {

// Null except while a test is recording. It points at a vector on that test's stack, so it must be
// reset before the test returns.
std::vector<std::string>* destroy_log = nullptr;

// Narrows each UTF-16 unit to one char, which is enough for the ASCII names used here.
std::string name_of(HWND window) {
    const std::u16string text = ui::test::window_text(window);
    return std::string(text.begin(), text.end());
}

LRESULT logging_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // The name can be read even at WM_NCDESTROY, because the window is freed only after that
    // message.
    if (destroy_log && (message == WM_DESTROY || message == WM_NCDESTROY))
        destroy_log->push_back(name_of(window) + (message == WM_DESTROY ? ":D" : ":N"));
    return DefWindowProcW(window, message, wparam, lparam);
}

void register_logging_class() {
    // The static initializer runs once per process, so every test can call this and they all share
    // one class.
    static const bool registered = [] {
        WNDCLASSEXW c{};
        c.cbSize = sizeof c;
        c.lpfnWndProc = logging_procedure;
        c.lpszClassName = u"VxLogging";
        return RegisterClassExW(&c) != 0;
    }();
    ASSERT_TRUE(registered);
}

// Style 0 makes a hidden top-level window, so no test depends on showing or activation. The id
// travels in the menu argument, which is where a child's id is taken from.
HWND make(const char16_t* name, DWORD style = 0, HWND parent = nullptr, int id = 0) {
    return CreateWindowExW(0, u"VxLogging", name, style, 0, 0, 100, 50, parent,
                           reinterpret_cast<HMENU>(static_cast<std::intptr_t>(id)), nullptr,
                           nullptr);
}

TEST(Windows, DestroyRunsOwnedWindowsThenDestroyBeforeChildrenAndNcDestroyAfter) {
    register_logging_class();
    const HWND parent = make(u"P");
    const HWND c1 = make(u"C1", WS_CHILD, parent, 1);
    const HWND c1a = make(u"C1a", WS_CHILD, c1, 2);
    const HWND c2 = make(u"C2", WS_CHILD, parent, 3);
    const HWND owned = make(u"O", WS_POPUP, c1);  // owned by c1's top-level window
    ASSERT_TRUE(parent && c1 && c1a && c2 && owned);
    EXPECT_EQ(GetWindow(owned, GW_OWNER), parent);
    EXPECT_EQ(GetWindow(parent, GW_CHILD), c1);
    EXPECT_EQ(GetWindow(c1, GW_HWNDNEXT), c2);
    EXPECT_EQ(GetDlgItem(parent, 3), c2);
    EXPECT_EQ(GetParent(c1a), c1);

    std::vector<std::string> log;
    // Set only around the DestroyWindow call, so nothing else ends up in the log.
    destroy_log = &log;
    EXPECT_TRUE(DestroyWindow(parent));
    destroy_log = nullptr;
    // O comes first and complete, since owned windows go before the owner's own WM_DESTROY. The
    // children follow depth first: C1a lies wholly between C1:D and C1:N, and C2 starts only after
    // C1 has ended. P:N closes the list because a parent is freed after its children.
    const std::vector<std::string> expected = {"O:D",   "O:N",   "P:D",  "C1:D", "C1a:D",
                                               "C1a:N", "C1:N", "C2:D", "C2:N", "P:N"};
    EXPECT_EQ(log, expected);
    for (HWND gone : {parent, c1, c1a, c2, owned}) EXPECT_FALSE(IsWindow(gone));
}

LRESULT subclass_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // One message is answered here and the rest passed on, so the test can tell which procedure
    // replied.
    if (message == WM_GETTEXTLENGTH) return 1000;
    const auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return CallWindowProcW(previous, window, message, wparam, lparam);
}

TEST(Windows, SubclassReplacesAndRestoresTheProcedure) {
    register_logging_class();
    const HWND window = make(u"four");
    const auto original = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(subclass_procedure)));
    EXPECT_EQ(original, logging_procedure);
    // Must happen before the next message arrives: until then the subclass reads a null procedure
    // from GWLP_USERDATA, and CallWindowProcW would answer 0.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(original));
    EXPECT_EQ(GetWindowTextLengthW(window), 1000);
    WCHAR text[8];
    EXPECT_EQ(GetWindowTextW(window, text, 8), 4);  // the rest reaches the original
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original)),
              reinterpret_cast<LONG_PTR>(subclass_procedure));
    EXPECT_EQ(GetWindowTextLengthW(window), 4);
    SetLastError(0);
    // The class asks for no extra bytes, so any index from 0 up is out of range. The error is
    // cleared first because a successful call would not reset it.
    EXPECT_EQ(GetWindowLongPtrW(window, 4096), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
    DestroyWindow(window);
}

TEST(Windows, StaleHandlesFailWith1400AndReachNoWindowThatReusedTheSlot) {
    register_logging_class();
    const HWND old_window = make(u"old");
    ASSERT_TRUE(DestroyWindow(old_window));
    const HWND new_window = make(u"new");
    // Even if the new window takes over the place of the old one, its handle must differ, or the
    // calls below would reach it.
    ASSERT_NE(new_window, old_window);

    // The calls are kept as functions so that each runs inside the loop, right after the last
    // error has been cleared.
    struct Call {
        const char* name;
        std::function<bool()> fails;
    };
    const Call calls[] = {
        {"IsWindow", [&] { return !IsWindow(old_window); }},
        {"PostMessageW", [&] { return !PostMessageW(old_window, WM_APP, 0, 0); }},
        {"SendMessageW", [&] { return SendMessageW(old_window, WM_GETTEXTLENGTH, 0, 0) == 0; }},
        {"SetWindowTextW", [&] { return !SetWindowTextW(old_window, u"x"); }},
        {"DestroyWindow", [&] { return !DestroyWindow(old_window); }},
        {"SetTimer", [&] { return SetTimer(old_window, 1, 10, nullptr) == 0; }},
        {"ShowWindow", [&] { return !ShowWindow(old_window, SW_SHOW); }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        SetLastError(0);
        EXPECT_TRUE(call.fails());
        // IsWindow is the exception: asking about a stale handle is a valid question, so it
        // answers FALSE without setting an error.
        if (std::string(call.name) != "IsWindow") {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        }
    }
    MSG msg;
    // Shows that the post to the old handle left nothing in this thread's queue. The next check
    // shows that the text did not land in the new window either.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(ui::test::window_text(new_window), u"new");
    DestroyWindow(new_window);
}

TEST(Windows, TextBuffersAreCutAndTerminated) {
    register_logging_class();
    const HWND window = make(u"abcdef");
    struct Case {
        int size;
        int copied;
        std::u16string text;
    };
    // Size counts the terminator. 0 returns before writing, so the '?' stays; 1 has room for the
    // terminator alone; 4 holds three characters and the terminator; 7 is the exact fit for
    // "abcdef"; 20 is the whole buffer.
    const Case cases[] = {{0, 0, u"?"}, {1, 0, u""}, {4, 3, u"abc"}, {7, 6, u"abcdef"}, {20, 6, u"abcdef"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        WCHAR buffer[20] = {u'?', 0};
        EXPECT_EQ(GetWindowTextW(window, buffer, c.size), c.copied);
        EXPECT_EQ(std::u16string(buffer), c.text);
    }
    EXPECT_EQ(GetWindowTextLengthW(window), 6);
    WCHAR name[4];
    EXPECT_EQ(GetClassNameW(window, name, 4), 3);
    EXPECT_EQ(std::u16string(name), u"VxL");
    DestroyWindow(window);
}

TEST(Windows, RegisteredMessagesAreStableAndCaseInsensitive) {
    const UINT first = RegisterWindowMessageW(u"VxTestMessage");
    // 0xC000 to 0xFFFF is the range Windows reserves for registered messages, clear of WM_APP and
    // what lies above it.
    EXPECT_GE(first, 0xC000u);
    EXPECT_LE(first, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessageW(u"vxtestMESSAGE"), first);
    EXPECT_NE(RegisterWindowMessageW(u"VxOtherMessage"), first);
    for (LPCWSTR bad : {static_cast<LPCWSTR>(nullptr), u""}) {
        SetLastError(0);
        EXPECT_EQ(RegisterWindowMessageW(bad), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(Windows, BroadcastsAndDeviceChangesReachTopLevelWindowsOnly) {
    register_logging_class();
    UiDriver driver;
    std::vector<std::pair<std::string, DWORD>> seen;
    // A static pointer, because a member function of a local class cannot use the test's ordinary
    // local variables. It refers to seen, which outlives the task since the test waits for its
    // result.
    static std::vector<std::pair<std::string, DWORD>>* sink;
    sink = &seen;
    struct Local {
        static LRESULT procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
            if (message == WM_APP + 7) sink->push_back({name_of(window), 0});
            // The message carries a pointer in lparam, so the unit mask is copied out while the
            // message is being handled.
            if (message == WM_DEVICECHANGE && wparam == DBT_DEVICEARRIVAL)
                sink->push_back({name_of(window),
                                 reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lparam)->dbcv_unitmask});
            return DefWindowProcW(window, message, wparam, lparam);
        }
    };
    // The windows are made on the task's thread because its message loop blocks there, which
    // leaves the test thread free to post and wait.
    auto task = driver.start([] {
        const HWND a = make(u"A");
        const HWND child = make(u"child", WS_CHILD, a, 1);
        const HWND b = make(u"B");
        // The child gets the procedure as well, so a broadcast that wrongly reached it would show
        // up in seen.
        for (HWND w : {a, child, b})
            SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Local::procedure));
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        // Takes the child along, so only the two top-level windows need destroying.
        DestroyWindow(a);
        DestroyWindow(b);
    });
    ASSERT_TRUE(PostMessageW(HWND_BROADCAST, WM_APP + 7, 0, 0));
    driver.wait_all_idle();
    // Bit 4 stands for the fifth drive letter, E, as bit 0 is A.
    driver.device_change(DBT_DEVICEARRIVAL, 1u << 4);
    const std::vector<std::pair<std::string, DWORD>> expected = {
        {"A", 0}, {"A", 1u << 4}, {"B", 0}, {"B", 1u << 4}};
    // Pairs sort by name and then by number, so each window's broadcast entry, with 0, comes
    // before its device entry, with 16.
    std::sort(seen.begin(), seen.end());  // windows in no particular order
    EXPECT_EQ(seen, expected);
    const auto calls = driver.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().function, "PostMessageW");
    EXPECT_EQ(std::get<std::uint64_t>(calls.back().arguments[1]), WM_APP + 7);
    // WM_QUIT makes GetMessageW return 0, which ends the loop. It must be posted before
    // task.result(), or that would wait for a thread that never finishes.
    PostThreadMessageW(task.thread_id(), WM_QUIT, 0, 0);
    task.result();
}

TEST(Timers, FireOnlyWhenTheClockMovesOnceEachAndNeverOnceKilled) {
    register_logging_class();
    // Declared before the ScopedClock that refers to it, so it is destroyed after it.
    win32::FakeClock clock;
    win32::ScopedClock scoped(clock);
    const HWND window = make(u"timers");
    EXPECT_EQ(SetTimer(window, 1, 100, nullptr), 1u);
    EXPECT_EQ(SetTimer(window, 2, 0, nullptr), 2u);  // 10 ms
    // Collects the ids of all timer messages waiting now, in the order they are delivered, and
    // leaves other messages in the queue.
    const auto due = [&] {
        std::vector<WPARAM> ids;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) ids.push_back(msg.wParam);
        return ids;
    };
    EXPECT_TRUE(due().empty());
    // One millisecond short of the shorter period, so nothing may fire yet.
    clock.advance(9);
    EXPECT_TRUE(due().empty());
    // The clock now stands at 350, which is 35 periods of timer 2 and 3 of timer 1. Timer 2 was
    // first due at 10 and timer 1 at 100, hence the order {2, 1}.
    clock.advance(341);  // many periods of both: one WM_TIMER each, earliest due first
    EXPECT_EQ(due(), (std::vector<WPARAM>{2, 1}));
    EXPECT_TRUE(KillTimer(window, 1));
    // The second kill finds no such timer and reports FALSE.
    EXPECT_FALSE(KillTimer(window, 1));
    clock.advance(1000);
    EXPECT_EQ(due(), (std::vector<WPARAM>{2}));
    DestroyWindow(window);  // its timers go with it
    clock.advance(1000);
    EXPECT_TRUE(due().empty());
}

TEST(Threads, PostsArriveAcrossThreadsAndSendsToEndedThreadsReturnZero) {
    register_logging_class();
    std::promise<HWND> made;
    std::promise<void> release;
    DWORD owner_id = 0;
    std::thread owner([&] {
        const HWND window = make(u"remote");
        // Written before the promise is set and read only after the future is ready, so the plain
        // variable needs no lock.
        owner_id = GetCurrentThreadId();
        made.set_value(window);
        release.get_future().wait();  // never pumps, then ends with its window
    });
    const HWND window = made.get_future().get();
    // A post only queues the message, so it succeeds although the owner never reads it.
    EXPECT_TRUE(PostMessageW(window, WM_APP, 1, 2));
    // The send needs the owner to handle it, which never happens. It is the end of the owner's
    // thread that releases the sender, with 0. The loop below waits until the send is pending;
    // without it the owner might end first and the waiting would go untested.
    std::thread sender([&] { EXPECT_EQ(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0), 0); });
    while (ui::test::pending_sends(owner_id) == 0) std::this_thread::yield();  // the send waits
    release.set_value();
    owner.join();
    sender.join();
    // The owner never destroyed its window; it went when the thread ended.
    EXPECT_FALSE(IsWindow(window));

    // A post from another thread reaches this thread's window.
    const HWND local = make(u"local");
    // Joined at once, so the message is in the queue before PeekMessageW looks, which does not
    // wait.
    std::thread([&] { EXPECT_TRUE(PostMessageW(local, WM_APP + 1, 3, 4)); }).join();
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, local, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_APP + 1);
    EXPECT_EQ(msg.wParam, 3u);
    DestroyWindow(local);
}

TEST(OnePlatform, AModuleSharesTheWindowTableAndTheLastError) {
    // RTLD_LOCAL keeps the module's symbols to itself, so the probe tests that a separately loaded
    // module still works on the same platform state as this program.
    void* module = dlopen(VX_UI_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using Create = HWND (*)(DWORD);
    auto create = reinterpret_cast<Create>(dlsym(module, "vxui_probe_create_window"));
    ASSERT_NE(create, nullptr);
    // Compared as a difference, so windows that happen to be alive already do not matter.
    const std::size_t before = ui::test::live_window_count();
    const HWND window = create(4321);
    // The number handed to the probe comes back as the last error on this side, which shows that
    // both use the same one.
    EXPECT_EQ(GetLastError(), 4321u);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(ui::test::window_text(window), u"probe");
    EXPECT_EQ(ui::test::live_window_count(), before + 1);
    EXPECT_TRUE(DestroyWindow(window));
    dlclose(module);
}

}  // namespace
