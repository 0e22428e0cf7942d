// The UI test driver over the platform's test hooks.

#include "ui_driver.h"

#include "ui/keys.h"
#include "ui/windows.h"
#include "win32/threads.h"

namespace {

std::string narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

}  // namespace

UiThread::UiThread(std::function<void()> body) : ended_future_(ended_.get_future()) {
    std::promise<DWORD> id;
    auto known = id.get_future();
    thread_ = std::thread([this, body = std::move(body), &id] {
        ui::ensure_thread_queue();
        id.set_value(GetCurrentThreadId());
        body();
        const auto left = ui::test::windows_of_thread(GetCurrentThreadId());
        if (!left.empty())
            ADD_FAILURE() << "a UI thread ended with " << left.size() << " window(s) left";
        ended_.set_value();
    });
    id_ = known.get();
}

UiThread::~UiThread() { finish(); }

void UiThread::finish() {
    if (!thread_.joinable()) return;
    if (ended_future_.wait_for(UiDriver::bound) != std::future_status::ready) {
        ADD_FAILURE() << "UI thread " << id_ << " did not end; sending it WM_QUIT";
        PostThreadMessageW(id_, WM_QUIT, 0, 0);
    }
    thread_.join();
}

UiDriver::UiDriver() {
    ui::ensure_thread_queue();  // the test's own sends wait on it
    ui::test::clear_records();
    windows_before_ = ui::test::live_window_count();
    threads_before_ = ui::test::ui_thread_count();
    previous_responder_ =
        ui::test::set_responder([this](const ui::test::BoxRequest& box) { return answer(box); });
}

UiDriver::~UiDriver() {
    for (auto& thread : threads_) {
        if (!thread->finished()) ADD_FAILURE() << "UI thread " << thread->id() << " left running";
        thread->finish();
    }
    ui::test::set_responder(std::move(previous_responder_));
    EXPECT_EQ(ui::test::live_window_count(), windows_before_) << "windows left";
    EXPECT_LE(ui::test::ui_thread_count(), threads_before_) << "UI threads left";
    ui::test::clear_key_state();
}

std::shared_ptr<UiThread> UiDriver::launch(std::function<void()> body) {
    auto thread = std::make_shared<UiThread>(std::move(body));
    {
        std::lock_guard lock(mutex_);
        threads_.push_back(thread);
    }
    wait_idle(thread->id());
    return thread;
}

std::optional<int> UiDriver::answer(const ui::test::BoxRequest& box) {
    std::lock_guard lock(mutex_);
    for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
        if (!rule->match(box)) continue;
        const std::optional<int> chosen = rule->answer;
        if (chosen) rules_.erase(rule);
        return chosen;
    }
    ADD_FAILURE() << "unexpected message box \"" << narrow(box.caption) << "\": "
                  << narrow(box.text);
    return ui::test::cancel_answer(box.type);
}

void UiDriver::expect_box(std::function<bool(const ui::test::BoxRequest&)> match, int answer) {
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{std::move(match), answer});
}

void UiDriver::expect_box(std::u16string text, int answer) {
    expect_box([text](const ui::test::BoxRequest& box) { return box.text == text; }, answer);
}

void UiDriver::hold_box(std::u16string text) {
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{[text](const ui::test::BoxRequest& box) { return box.text == text; },
                          std::nullopt});
}

void UiDriver::wait_idle(DWORD thread) {
    if (!ui::test::wait_until_idle(thread, bound))
        ADD_FAILURE() << "UI thread " << thread << " did not go idle";
}

void UiDriver::wait_all_idle() {
    std::vector<std::shared_ptr<UiThread>> threads;
    {
        std::lock_guard lock(mutex_);
        threads = threads_;
    }
    for (const auto& thread : threads)
        if (!thread->finished()) wait_idle(thread->id());
}

HWND UiDriver::wait_for(const std::function<bool(HWND)>& wanted, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (std::uint64_t seen = 0;;) {
        const std::uint64_t now_seen = ui::test::wait_for_window_change(seen, std::chrono::milliseconds(0));
        for (HWND window : ui::test::top_level_windows()) {
            if (!wanted(window) || !IsWindowVisible(window)) continue;
            wait_idle(GetWindowThreadProcessId(window, nullptr));
            return window;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        seen = ui::test::wait_for_window_change(now_seen, left);
    }
    ADD_FAILURE() << "no window " << what << " came";
    return nullptr;
}

HWND UiDriver::wait_for_window(std::u16string_view caption) {
    return wait_for([&](HWND window) { return ui::test::window_text(window) == caption; },
                    "\"" + narrow(caption) + "\"");
}

HWND UiDriver::wait_for_window(WORD template_id) {
    return wait_for([&](HWND window) { return ui::test::template_id(window) == template_id; },
                    "of template " + std::to_string(template_id));
}

void UiDriver::post(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    EXPECT_TRUE(PostMessageW(window, message, wparam, lparam)) << "post to a stale window";
    wait_idle(thread);
}

LRESULT UiDriver::send(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    const LRESULT result = SendMessageW(window, message, wparam, lparam);
    wait_idle(thread);
    return result;
}

void UiDriver::press_key(HWND window, int virtual_key) {
    post(window, WM_KEYDOWN, static_cast<WPARAM>(virtual_key), 1);
}

void UiDriver::advance(std::uint64_t ms) {
    clock_.advance(ms);
    ui::test::wake_all_queues();
    wait_all_idle();
}

void UiDriver::device_change(WPARAM event, DWORD letter_mask) {
    ui::test::broadcast_device_change(event, letter_mask);
    wait_all_idle();
}
