// The tray class and its deactivation watcher over the service's real event
// on a throw-away machine: the reset before the box, the box, the restart
// and the broadcasts; stopping while waiting or while the box shows; a
// second Init; Notify; and what a plain user can and cannot do to the event.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "com/com_ptr.h"
#include "console_test_installation.h"
#include "support/child_as_user.h"
#include "tray_plugin.h"
#include "ui/message_box.h"
#include "ui/messages.h"
#include "ui/shell.h"
#include "ui_driver.h"
#include "vxlx/crypt_events.h"
#include "win32/errors.h"
#include "win32/identity_test_hooks.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;

constexpr char16_t box_text[] =
    u"The decryption has completed and Drive Encrytion has deactivated. You must restart your "
    u"system for these changes to take effect. ";
constexpr char16_t box_caption[] = u"Drive Encryption for LX Guardwell";

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Polls `done` until it holds or a generous bound passes.
template <class Condition>
bool eventually(Condition done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The host interface handed to Init; counts the references it holds.
class TrayHost final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = iid == IID_IUnknown ? this : nullptr;
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    std::atomic<ULONG> references{1};
};

std::size_t count_calls(const UiDriver& driver, const std::string& function) {
    const auto calls = driver.calls();
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(),
        [&](const ui::test::RecordedCall& call) { return call.function == function; }));
}

std::vector<ui::test::RecordedCall> calls_of(const UiDriver& driver, const std::string& function) {
    std::vector<ui::test::RecordedCall> found;
    for (const auto& call : driver.calls())
        if (call.function == function) found.push_back(call);
    return found;
}

class TrayPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app_.InitInstance());
        event_ = VXLX_crypt_events::open_working_event(VXLX_DECRYPT_DEACTIVATE_COMPLETE_EVENT);
        ASSERT_NE(event_, nullptr);
    }
    void TearDown() override {
        tray_.reset();
        plugin_.reset();
        if (event_) CloseHandle(event_);
        app_.ExitInstance();
    }

    // A tray object initialised with the host, as the host makes it.
    void make_tray() {
        ASSERT_EQ(com::create_instance<CVxLxKrdIOBGWTrayInterface>(
                      nullptr, nullptr, IID_IOBGWTrayPlugin, plugin_.put_void()),
                  S_OK);
        ASSERT_EQ(plugin_->Init(&host_), S_OK);
    }
    void release_tray() { plugin_.reset(); }

    bool restarts_reach(std::size_t count) {
        return eventually([&] { return count_calls(driver_, "ExitWindowsEx") >= count; });
    }
    bool logged(const std::string& text) const {
        return installation_.log().find(text) != std::string::npos;
    }

    console_test::ConsoleInstallation installation_;
    console_test::TestApp app_{installation_.module};
    UiDriver driver_;
    HANDLE event_ = nullptr;  // the service's handle
    TrayHost host_;
    com::ComPtr<IOBGWTrayPlugin> plugin_;
    com::ComPtr<IOBGWTrayNotify> tray_;
};

TEST_F(TrayPlugin, EachCompletionIsResetToldOnceAndRestartsTheMachine) {
    const UINT broadcast = RegisterWindowMessageW(u"OBGW_BROADCAST_NOTIFICATION");
    make_tray();
    for (std::size_t completion = 1; completion <= 2; ++completion) {
        SCOPED_TRACE(completion);
        std::atomic<bool> cleared_before_box{false};
        driver_.expect_box(
            [&](const ui::test::BoxRequest& box) {
                if (box.text != box_text) return false;
                cleared_before_box = WaitForSingleObject(event_, 0) == WAIT_TIMEOUT;
                return true;
            },
            IDOK);
        ASSERT_TRUE(SetEvent(event_));
        ASSERT_TRUE(restarts_reach(completion));
        EXPECT_TRUE(cleared_before_box);
    }
    release_tray();

    const auto boxes = driver_.boxes();
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& box : boxes) {
        EXPECT_EQ(box.caption, box_caption);
        EXPECT_EQ(box.type, MB_OK | MB_SYSTEMMODAL);
        EXPECT_EQ(box.owner, nullptr);
        EXPECT_EQ(box.answer, IDOK);
    }
    const auto restarts = calls_of(driver_, "ExitWindowsEx");
    ASSERT_EQ(restarts.size(), 2u);
    for (const auto& restart : restarts) {
        const std::vector<ui::test::Argument> expected{
            std::uint64_t{EWX_REBOOT | EWX_FORCEIFHUNG}, std::uint64_t{SHTDN_REASON_FLAG_PLANNED}};
        EXPECT_EQ(restart.arguments, expected);
    }
    // One posted broadcast per return of the wait, before its box.
    const auto posts = calls_of(driver_, "PostMessageW");
    ASSERT_EQ(posts.size(), 2u);
    for (const auto& post : posts) {
        const std::vector<ui::test::Argument> expected{
            std::uint64_t{0xFFFF}, std::uint64_t{broadcast}, std::uint64_t{1}, std::uint64_t{0}};
        EXPECT_EQ(post.arguments, expected);
    }
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
}

TEST_F(TrayPlugin, ReleaseWhileWaitingEndsTheWatcherAtOnce) {
    const std::size_t before = thread_count();
    make_tray();
    EXPECT_EQ(thread_count(), before + 1);
    // The release joins the watcher with no time-out: a watcher that did not
    // end by itself would hang here rather than be ended forcibly.
    release_tray();
    EXPECT_EQ(thread_count(), before);
    EXPECT_EQ(host_.references, 1u);  // the host's reference is given back
    EXPECT_TRUE(driver_.boxes().empty());
}

TEST_F(TrayPlugin, ReleaseWithTheBoxOpenEndsTheBoxWithoutARestart) {
    driver_.hold_box(box_text);
    make_tray();
    ASSERT_TRUE(SetEvent(event_));
    ASSERT_NE(driver_.wait_for_window(box_caption), nullptr);
    release_tray();
    const auto boxes = driver_.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].answer, 0);  // ended, not answered
    EXPECT_EQ(count_calls(driver_, "ExitWindowsEx"), 0u);
}

TEST_F(TrayPlugin, SecondInitKeepsTheWatcherAndReplacesTheHost) {
    const std::size_t before = thread_count();
    make_tray();
    EXPECT_EQ(host_.references, 2u);
    TrayHost second;
    ASSERT_EQ(plugin_->Init(&second), S_OK);
    EXPECT_EQ(thread_count(), before + 1);
    EXPECT_EQ(host_.references, 1u);
    EXPECT_EQ(second.references, 2u);
    release_tray();
    EXPECT_EQ(thread_count(), before);
    EXPECT_EQ(second.references, 1u);
}

TEST_F(TrayPlugin, NotifyAnswersOkAndDeliversNothing) {
    make_tray();
    ASSERT_EQ(plugin_->QueryInterface(IID_IOBGWTrayNotify, tray_.put_void()), S_OK);
    ui::ensure_thread_queue();
    EXPECT_EQ(tray_->Notify(7, 9), S_OK);
    MSG msg{};
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(count_calls(driver_, "PostMessageW"), 0u);
}

// A plain user's process may wait on the event but not set it, so it can
// neither restart the machine nor make anyone else's tray do so.
TEST_F(TrayPlugin, APlainUserCannotSetTheEvent) {
    const std::string result = test_support::in_child_as(65534, 65534, []() -> std::string {
        const HANDLE event =
            VXLX_crypt_events::open_working_event(VXLX_DECRYPT_DEACTIVATE_COMPLETE_EVENT);
        if (event == nullptr) return "no handle";
        if (SetEvent(event)) return "could set";
        return std::to_string(GetLastError());
    });
    EXPECT_EQ(result, "5");
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(driver_.boxes().empty());
}

// A watcher that may only wait cannot reset the event: it answers the
// completion once and waits again only once the event was seen clear.
TEST_F(TrayPlugin, AWaitOnlyWatcherAnswersOncePerSignalledPeriod) {
    const win32::ScopedProcessIdentity plain({1000, 1000, {1000}, 0});
    make_tray();
    driver_.expect_box(box_text, IDOK);
    ASSERT_TRUE(SetEvent(event_));
    ASSERT_TRUE(restarts_reach(1));
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);  // still set
    driver_.advance(VXLX_TRAY_RETRY_MS);  // a look while it is still set
    ASSERT_TRUE(ResetEvent(event_));
    // However its pauses fall, the next look sees the event clear.
    ASSERT_TRUE(eventually([&] {
        driver_.advance(VXLX_TRAY_RETRY_MS);
        return logged("the event is clear again");
    }));
    EXPECT_EQ(driver_.boxes().size(), 1u);

    driver_.expect_box(box_text, IDOK);
    ASSERT_TRUE(SetEvent(event_));
    ASSERT_TRUE(restarts_reach(2));
    release_tray();
    EXPECT_EQ(driver_.boxes().size(), 2u);
}

}  // namespace
