// The crypt status monitor: unpacking the two crypt slots (every value of a
// state byte, failing reads), the window list, and the thread over the real
// slot events, including a console run by a user who may only wait on them.

#include "crypt_status_monitor.h"

#include "disk/driver_interface_fake.h"
#include "support/child_as_user.h"
#include "support/temp_machine.h"
#include "ui/windows.h"
#include "vxlx/crypt_events.h"
#include "win32/errors.h"
#include "win32/sync.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr UINT status_message = WM_APP + 7;

// A reply carrying a crypt slot record.
ScriptedDriverDevice::Reply slot_reply(const TestBytes& record) { return {0, {{96, record}}}; }

TestBytes progress_record(std::uint32_t disk, std::uint8_t letter, std::uint8_t encrypt,
                          std::uint8_t percent, std::uint32_t seconds) {
    TestBytes record(32, 0);
    place(record, {{0, u32(disk)}, {4, u8(letter)}, {5, u8(encrypt)}, {6, u8(percent)},
                   {7, u32(seconds)}});
    return record;
}

HWND make_page() {
    return CreateWindowExW(0, u"Static", u"page", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                           nullptr);
}

// The status messages waiting for this thread, taken.
std::vector<MSG> take_posts() {
    std::vector<MSG> posts;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        if (msg.message != WM_TIMER) posts.push_back(msg);
    return posts;
}

// A pulse reaches only a wait in progress: pokes until a post of `kind`
// arrives // (bounded in real time).
// (bounded in real time). Posts of another kind, left from earlier pokes,
// are passed over.
bool poke_until_posted(const std::function<void()>& poke, WPARAM kind, MSG& posted) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        poke();
        while (PeekMessageW(&posted, nullptr, status_message, status_message, PM_REMOVE))
            if (posted.wParam == kind) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::uint8_t letter_of(const VXLX_crypt_drive_entry& e) { return e.letter; }
std::uint32_t state_of(const VXLX_crypt_drive_entry& e) { return e.state; }

TEST(CryptStatusMonitor, UnpacksBothSlots) {
    ScriptedDriverDevice device;
    TestBytes states(32, 0);
    place(states, {{0, {0xC3, 0x23, 0x43, 0x00, 0x84, 0xA5, 0xE6, 0x67}}});
    device.replies.push_back(slot_reply(states));
    device.replies.push_back(slot_reply(progress_record(3, 'E', 1, 42, 0x01020304)));
    VXLX_crypt_status_monitor monitor(device);

    VXLX_crypt_status block = VXLX_idle_crypt_status();
    block.drives[2].state = 7;                // kept: 0x43 sets the letter only
    block.drives[3] = {'Z', 9};               // kept: an empty byte
    block.drives[7].state = 5;
    monitor.read_crypt_status(block);

    const std::pair<std::uint8_t, std::uint32_t> expected[] = {
        {'D', 2}, {'D', 4}, {'D', 7}, {'Z', 9}, {'E', 0}, {'F', 1}, {'G', 3}, {'H', 5}, {0, 0}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(letter_of(block.drives[i]), expected[i].first);
        EXPECT_EQ(state_of(block.drives[i]), expected[i].second);
    }
    EXPECT_EQ(block.progress_letter, 'E');
    EXPECT_EQ(std::uint32_t{block.encrypt}, 1u);
    EXPECT_EQ(std::uint32_t{block.percent}, 42u);
    EXPECT_EQ(std::uint32_t{block.seconds_left}, 0x01020304u);
    EXPECT_EQ(std::uint32_t{block.disk}, 3u);

    ASSERT_EQ(device.sent.size(), 3u);  // the version, then slot 2, then slot 1
    EXPECT_EQ(device.sent[1].bytes, request_image(0x19, 128, {{76, u32(2)}}));
    EXPECT_EQ(device.sent[2].bytes, request_image(0x19, 128, {{76, u32(1)}}));
}

TEST(CryptStatusMonitor, EveryStateByteValue) {
    ScriptedDriverDevice device;
    for (int value = 0; value < 256; ++value) {
        TestBytes states(32, 0);
        states[0] = static_cast<std::uint8_t>(value);
        device.replies.push_back(slot_reply(states));
        device.replies.push_back(slot_reply(progress_record(0, 0xFF, 0, 0, 0)));
    }
    VXLX_crypt_status_monitor monitor(device);
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        VXLX_crypt_status block = VXLX_idle_crypt_status();
        block.drives[0] = {'q', 99};
        monitor.read_crypt_status(block);
        const int high = value & 0xE0;
        if (high == 0) {
            EXPECT_EQ(letter_of(block.drives[0]), 'q');
            EXPECT_EQ(state_of(block.drives[0]), 99u);
            continue;
        }
        EXPECT_EQ(letter_of(block.drives[0]), 'A' + (value & 0x1F));
        const std::uint32_t state = high == 0x80   ? 0
                                    : high == 0xA0 ? 1
                                    : high == 0xC0 ? 2
                                    : high == 0xE0 ? 3
                                    : high == 0x20 ? 4
                                                   : 99;
        EXPECT_EQ(state_of(block.drives[0]), state);
    }
}

TEST(CryptStatusMonitor, AFailedReadLeavesItsSlotsFieldsAlone) {
    struct Case {
        const char* name;
        bool open_fails;
        std::vector<ScriptedDriverDevice::Reply> replies;  // after the version
        std::uint8_t letter;
        std::uint32_t percent;
        std::uint8_t drive0;
    };
    TestBytes states(32, 0);
    states[0] = 0xC2;
    const Case cases[] = {
        {"the device does not open (0xE0020018)", true, {}, 0xFF, 0, 0},
        {"slot 2 fails, slot 1 is read", false,
         {{0xE002001C, {}}, slot_reply(progress_record(0, 'C', 1, 30, 9))}, 'C', 30, 0},
        {"slot 1 fails", false, {slot_reply(states), {0xE002001C, {}}}, 0xFF, 0, 'C'},
        {"the request itself fails", false, {{0, {}, true}, {0, {}, true}}, 0xFF, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDriverDevice device;
        device.open_fails = c.open_fails;
        device.replies.insert(device.replies.end(), c.replies.begin(), c.replies.end());
        VXLX_crypt_status_monitor monitor(device);
        VXLX_crypt_status block = VXLX_idle_crypt_status();
        monitor.read_crypt_status(block);
        EXPECT_EQ(block.progress_letter, c.letter);
        EXPECT_EQ(std::uint32_t{block.percent}, c.percent);
        EXPECT_EQ(letter_of(block.drives[0]), c.drive0);
        EXPECT_EQ(std::uint32_t{block.seconds_left}, c.letter == 'C' ? 9u : 0u);
    }
}

TEST(CryptStatusMonitor, PostsToEachListedWindowOnce) {
    ScriptedDriverDevice device;
    VXLX_crypt_status_monitor monitor(device);
    const HWND page = make_page();
    const HWND other = make_page();
    const HWND gone = make_page();
    monitor.register_window(page, status_message - 1);
    monitor.register_window(page, status_message);  // the same window: its id changes
    monitor.register_window(gone, status_message);
    monitor.register_window(other, status_message);
    monitor.register_window(nullptr, status_message);
    ASSERT_TRUE(DestroyWindow(gone));
    monitor.unregister_window(make_page());  // never listed: nothing
    monitor.notify_windows(VXLX_STATUS_PROGRESS);

    std::vector<MSG> posts = take_posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].hwnd, other);  // newest first
    EXPECT_EQ(posts[1].hwnd, page);
    for (const MSG& m : posts) {
        EXPECT_EQ(m.message, status_message);
        EXPECT_EQ(m.wParam, VXLX_STATUS_PROGRESS);
        EXPECT_EQ(m.lParam, 0);
    }

    monitor.unregister_window(other);
    monitor.notify_windows(VXLX_STATUS_DRIVE_STATES);
    posts = take_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].hwnd, page);
    EXPECT_EQ(posts[0].wParam, VXLX_STATUS_DRIVE_STATES);

    // A monitor never started: stop only empties the list.
    monitor.stop();
    monitor.notify_windows(VXLX_STATUS_PROGRESS);
    EXPECT_TRUE(take_posts().empty());
    DestroyWindow(page);
    DestroyWindow(other);
}

TEST(CryptStatusMonitor, TheThreadPostsEachEventsKindUntilStopped) {
    TempMachine machine;
    const HANDLE state = VXLX_crypt_events::open_working_event(VXLX_SLOT_STATE_EVENT);
    const HANDLE progress = VXLX_crypt_events::open_working_event(VXLX_SLOT_PROGRESS_EVENT);
    ASSERT_NE(state, nullptr);
    ASSERT_NE(progress, nullptr);
    ScriptedDriverDevice device;
    VXLX_crypt_status_monitor monitor(device);
    const HWND page = make_page();
    monitor.register_window(page, status_message);

    const std::size_t before = thread_count();
    monitor.start();
    monitor.start();  // as every page set does: still one thread
    EXPECT_EQ(thread_count(), before + 1);

    MSG posted;
    // Until the first progress pulse, only drive-state posts can come.
    ASSERT_TRUE(poke_until_posted([&] { PulseEvent(state); }, VXLX_STATUS_DRIVE_STATES, posted));
    EXPECT_EQ(posted.hwnd, page);
    for (const MSG& m : take_posts()) EXPECT_EQ(m.wParam, VXLX_STATUS_DRIVE_STATES);
    ASSERT_TRUE(poke_until_posted([&] { PulseEvent(progress); }, VXLX_STATUS_PROGRESS, posted));
    EXPECT_EQ(posted.hwnd, page);

    monitor.stop();
    EXPECT_EQ(thread_count(), before);
    // Started again after a stop, it serves the pages listed afresh.
    monitor.start();
    monitor.register_window(page, status_message);
    take_posts();
    ASSERT_TRUE(poke_until_posted([&] { PulseEvent(progress); }, VXLX_STATUS_PROGRESS, posted));
    monitor.stop();
    EXPECT_EQ(thread_count(), before);

    DestroyWindow(page);
    CloseHandle(state);
    CloseHandle(progress);
}

// A one-byte signal across a fork, read without holding any lock of ours.
struct ForkSignal {
    int fds[2];
    ForkSignal() { EXPECT_EQ(::pipe(fds), 0); }
    ~ForkSignal() { ::close(fds[0]), ::close(fds[1]); }
    void send() { (void)!::write(fds[1], "x", 1); }
    bool wait(int ms) {
        pollfd p{fds[0], POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
};

// A user's console, in a child: it opens the service's pair, may not set
// either, and its monitor posts the pulses the parent sends. The child is
// forked from a thread of its own: a thread that ever had a window keeps
// its message queue under its own thread id, which a forked child would
// inherit under another, so that posts to the child's windows found no
// queue.
std::string serve_user_console() {
    TempMachine machine;
    // The service's pair.
    const HANDLE state = VXLX_crypt_events::open_working_event(VXLX_SLOT_STATE_EVENT);
    const HANDLE progress = VXLX_crypt_events::open_working_event(VXLX_SLOT_PROGRESS_EVENT);
    if (state == nullptr || progress == nullptr) return "no service events";
    // The pulses come from a thread that is idle in poll() at the fork (so
    // the child inherits no lock it holds) and starts once the user's
    // monitor listens.
    ForkSignal listening;
    std::atomic<bool> parked{false};
    std::atomic<bool> done{false};
    std::thread pulser([&] {
        parked = true;
        if (!listening.wait(60000)) return;
        while (!done) {
            PulseEvent(state);
            std::this_thread::sleep_for(1ms);
        }
    });
    while (!parked) std::this_thread::yield();
    std::string result;
    std::thread forking([&] {
        result = test_support::in_child_as(65534, 65534, [&]() -> std::string {
            const HANDLE mine = VXLX_crypt_events::open_working_event(VXLX_SLOT_STATE_EVENT);
            if (mine == nullptr) return "no handle";
            if (WaitForSingleObject(mine, 0) != WAIT_TIMEOUT) return "cannot wait";
            if (SetEvent(mine) || GetLastError() != ERROR_ACCESS_DENIED) return "could set";
            if (PulseEvent(mine) || GetLastError() != ERROR_ACCESS_DENIED) return "could pulse";
            ScriptedDriverDevice device;
            VXLX_crypt_status_monitor monitor(device);
            const HWND page = make_page();
            monitor.register_window(page, status_message);
            monitor.start();
            listening.send();
            MSG posted;
            if (!poke_until_posted([] {}, VXLX_STATUS_DRIVE_STATES, posted)) return "no post";
            monitor.stop();
            return "ok";
        });
    });
    forking.join();
    done = true;
    listening.send();
    pulser.join();
    CloseHandle(state);
    CloseHandle(progress);
    return result;
}

TEST(CryptStatusMonitor, AUserConsoleWaitsOnTheServicesEventsButCannotSetThem) {
    EXPECT_EQ(serve_user_console(), "ok");
}

// What the cases before it leave: a window, and with it a queue, on this
// thread.
TEST(CryptStatusMonitor, robust_AUserConsoleIsServedAfterThisThreadHadAWindow) {
    const HWND earlier = make_page();
    ASSERT_NE(earlier, nullptr);
    EXPECT_EQ(serve_user_console(), "ok");
    DestroyWindow(earlier);
}

TEST(CryptStatusMonitor, AUserCannotMakeTheEventsFirst) {
    TempMachine machine;
    const std::string result = test_support::in_child_as(65534, 65534, []() -> std::string {
        if (VXLX_crypt_events::open_working_event(VXLX_SLOT_PROGRESS_EVENT) != nullptr)
            return "made the working event";
        // Nor without a descriptor, which would let anyone set it.
        const std::u16string name = VXLX_crypt_events::event_name(VXLX_SLOT_PROGRESS_EVENT);
        if (CreateEventW(nullptr, TRUE, FALSE, name.c_str()) != nullptr) return "made an open event";
        if (GetLastError() != ERROR_ACCESS_DENIED) return "not refused";
        // Its monitor has nothing to wait on: the thread ends, stop still returns.
        ScriptedDriverDevice device;
        VXLX_crypt_status_monitor monitor(device);
        monitor.start();
        monitor.stop();
        return "ok";
    });
    EXPECT_EQ(result, "ok");
    const HANDLE service = VXLX_crypt_events::open_working_event(VXLX_SLOT_PROGRESS_EVENT);
    EXPECT_NE(service, nullptr);
    EXPECT_TRUE(PulseEvent(service));
    CloseHandle(service);
}

}  // namespace
