#pragma once
// Drives the user interface from a test: runs code under test on UI threads
// and returns its result, finds windows, posts and sends to them, answers
// message boxes, moves the clock and delivers device changes. Every action
// goes to the thread that owns its window and returns once that thread's
// queue is idle, so a test sees the effect of each step. Waits are bounded
// (a hang fails the test instead of stalling it). The driver installs a
// FakeClock and the process responder for its life and starts with an empty
// recorder log; its destructor fails the
// test when a window or a UI thread of the test is left.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/ui_test_hooks.h"
#include "win32/clock_test_hooks.h"

class UiDriver;

// One UI thread running one body.
class UiThread {
public:
    UiThread(std::function<void()> body);
    ~UiThread();
    DWORD id() const { return id_; }
    // Waits (bounded) for the body to end and joins; past the bound the test
    // fails and the thread gets WM_QUIT, which ends its modal loops.
    void finish();
    bool finished() const { return !thread_.joinable(); }

private:
    std::thread thread_;
    DWORD id_ = 0;
    std::promise<void> ended_;
    std::future<void> ended_future_;
};

// The result of code started on a UI thread.
template <class R>
class UiTask {
public:
    UiTask(std::shared_ptr<UiThread> thread, std::shared_ptr<std::promise<R>> result)
        : thread_(std::move(thread)), result_(result->get_future()) {}
    DWORD thread_id() const { return thread_->id(); }
    R result() {
        thread_->finish();
        return result_.get();
    }

private:
    std::shared_ptr<UiThread> thread_;
    std::future<R> result_;
};

// The keys held down while the driver presses another.
struct KeyModifiers {
    bool shift = false;
    bool ctrl = false;
};

class UiDriver {
public:
    static constexpr std::chrono::milliseconds bound{10000};

    UiDriver();
    ~UiDriver();
    UiDriver(const UiDriver&) = delete;
    UiDriver& operator=(const UiDriver&) = delete;

    // Starts `body` on a new UI thread (with its queue) and waits until that
    // thread is idle or done.
    template <class F>
    auto start(F body) -> UiTask<decltype(body())> {
        using R = decltype(body());
        auto result = std::make_shared<std::promise<R>>();
        auto thread = launch([body, result]() mutable {
            if constexpr (std::is_void_v<R>) {
                body();
                result->set_value();
            } else {
                result->set_value(body());
            }
        });
        return UiTask<R>(thread, result);
    }
    template <class F>
    auto run(F body) {
        return start(std::move(body)).result();
    }

    // The first shown top-level window with this caption or dialog template
    // id, once its thread is idle; null (and a failure) when none comes.
    HWND wait_for_window(std::u16string_view caption);
    HWND wait_for_window(WORD template_id);

    // Posts or sends to the window, then waits until its thread is idle.
    void post(HWND window, UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
    LRESULT send(HWND window, UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
    // Posts a key press (WM_KEYDOWN) to the window.
    void press_key(HWND window, int virtual_key);

    // ---- Controls: each act returns once the control's thread is idle.
    // The dialog's control (a failure when it has none).
    HWND control(HWND dialog, int id);
    // The text, read without a message; set with WM_SETTEXT.
    std::u16string text(HWND window) const { return ui::test::window_text(window); }
    void set_text(HWND control, std::u16string_view text);
    // A click (BM_CLICK, as the mouse gives it: a disabled or hidden button
    // ignores it); check clicks a check box or radio button that is not in
    // the state wanted.
    void click(HWND button);
    void check(HWND button, bool checked = true);
    bool checked(HWND button);
    // A row of a list box, combo box or list view, or a tab, chosen as a
    // user does (with the notifications); a row double clicked; a list view
    // row's check box set or cleared.
    void select(HWND control, int index);
    void double_click(HWND control, int index);
    void check_item(HWND list_view, int index, bool checked = true);
    // The selected row (list box, combo box, list view) or tab; -1: none.
    int selected(HWND control);

    // Keys: WM_KEYDOWN and WM_KEYUP with Shift and Ctrl down meanwhile (as
    // GetKeyState answers); the thread's loop makes WM_CHAR of them. Typed
    // text comes as WM_CHAR, one per character. A combo box's keys go to its
    // edit.
    void key(HWND control, int virtual_key, KeyModifiers modifiers = {});
    void type(HWND control, std::u16string_view text);
    void paste(HWND control) { key(control, 'V', {.ctrl = true}); }

    // The window and its controls as text (ui::test::window_snapshot).
    std::string snapshot(HWND window) const { return ui::test::window_snapshot(window); }
    // The window drawn to a PNG file by the screen's painter (no display
    // needed); a failure when it cannot be written.
    bool snapshot_png(HWND window, const std::string& path) const;
    // How long a wait may take before it fails with the snapshot of the
    // windows concerned (UiDriver::bound at first).
    void set_wait_bound(std::chrono::milliseconds wait) { wait_bound_ = wait; }

    // The next box matching `match`, on any thread, is answered `answer`;
    // a box no rule matches fails the test with its text and is cancelled.
    void expect_box(std::function<bool(const ui::test::BoxRequest&)> match, int answer);
    void expect_box(std::u16string text, int answer);
    // Boxes with this text stay up (unanswered) until something else ends them.
    void hold_box(std::u16string text);

    // Moves the fake clock; due timers fire (in due order) before it returns.
    void advance(std::uint64_t ms);
    void device_change(WPARAM event, DWORD letter_mask);

    // Property sheets and wizards (on any UI thread). A press fails the
    // test when the button is missing, hidden or disabled; otherwise it
    // clicks it and waits until the sheet's thread is idle.
    void press_button(HWND dialog, int id);
    void back(HWND sheet);
    void next(HWND sheet);
    void finish(HWND sheet);
    void cancel(HWND sheet);
    void apply(HWND sheet);
    void help(HWND sheet);
    struct ButtonState {
        bool present = false, shown = false, enabled = false;
    };
    ButtonState button(HWND dialog, int id) const;
    struct WizardButtons {
        ButtonState back, next, finish, cancel, help;
    };
    WizardButtons wizard_buttons(HWND sheet) const;
    struct ActivePage {
        int index = -1;
        WORD template_id = 0;
        HWND window = nullptr;
    };
    ActivePage active_page(HWND sheet);
    // Sends to the sheet's active page (e.g. PSM_APPLY), then waits.
    LRESULT send_to_page(HWND sheet, UINT message, WPARAM wparam = 0, LPARAM lparam = 0);

    // The next file dialog matching `match` chooses `path` (nullopt:
    // cancels); a file dialog no rule matches fails the test and is
    // cancelled.
    void expect_file_dialog(std::function<bool(const ui::test::FileDialogRequest&)> match,
                            std::optional<std::u16string> path);

    std::vector<ui::test::RecordedCall> calls() const { return ui::test::recorded_calls(); }
    std::vector<ui::test::BoxRecord> boxes() const { return ui::test::recorded_boxes(); }
    win32::FakeClock& clock() { return clock_; }

    // Waits until every UI thread of the driver is idle or done.
    void wait_all_idle();

private:
    struct Rule {
        std::function<bool(const ui::test::BoxRequest&)> match;
        std::optional<int> answer;  // none: hold the box, and keep the rule
    };

    std::shared_ptr<UiThread> launch(std::function<void()> body);
    struct FileRule {
        std::function<bool(const ui::test::FileDialogRequest&)> match;
        std::optional<std::u16string> path;
    };

    std::optional<int> answer(const ui::test::BoxRequest& box);
    std::optional<std::u16string> choose_file(const ui::test::FileDialogRequest& request);
    HWND wait_for(const std::function<bool(HWND)>& wanted, const std::string& what);
    void wait_idle(DWORD thread);
    HWND key_target(HWND control);

    win32::FakeClock clock_;
    win32::ScopedClock scoped_clock_{clock_};
    std::mutex mutex_;
    std::vector<Rule> rules_;
    std::vector<std::shared_ptr<UiThread>> threads_;
    std::size_t windows_before_ = 0;
    std::size_t threads_before_ = 0;
    std::vector<FileRule> file_rules_;
    ui::test::Responder previous_responder_;
    std::chrono::milliseconds wait_bound_ = bound;
    ui::test::FileResponder previous_file_responder_;
};
