// The UI test driver over the platform's test hooks.

#include "ui_driver.h"

#include <atomic>
#include <filesystem>

#include "ui/common_controls.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/keys.h"
#include "ui/property_sheets.h"
#include "ui/windows.h"
#include "win32/threads.h"

namespace {

// Lets a test act as the user of windows that run on other threads. UiThread runs a body on a
// thread with a message queue; UiDriver keeps those threads, sends or posts input to their windows
// and then waits until the thread is idle, so the next check sees a settled state. Message boxes
// and file dialogs are answered from rules the test has queued beforehand, and an unexpected one
// fails the test. The mutex guards the rules and the thread list and is not held while waiting.
// The destructor ends the threads before it puts back the former responders.
std::string narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

std::u16string class_of(HWND window) {
    WCHAR name[64] = {};
    GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return name;
}

// The window drawn beside the test log (the test's working folder), for a
// failure message: "drawn: <path>", or why it is not.
std::string failure_png(HWND window) {
    static std::atomic<int> count{0};
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "ui";
    // Names of parameterized tests contain slashes, which would be read as folders.
    for (char& c : name)
        if (c == '/') c = '_';
    const std::string path = std::filesystem::absolute(name + "." + std::to_string(++count) + ".png").string();
    const std::string error = ui::test::write_window_png(window, path);
    return error.empty() ? "drawn: " + path : "not drawn: " + error;
}

// The snapshots of the top-level windows of one thread (0: of every thread),
// each with its image beside the test log.
std::string snapshots(DWORD thread) {
    std::string text;
    for (HWND window : ui::test::top_level_windows())
        if (!thread || GetWindowThreadProcessId(window, nullptr) == thread)
            text += ui::test::window_snapshot(window) + "  (" + failure_png(window) + ")\n";
    return text.empty() ? "(no windows)\n" : text;
}

}  // namespace

UiThread::UiThread(std::function<void()> body) : ended_future_(ended_.get_future()) {
    std::promise<DWORD> id;
    auto known = id.get_future();
    // Capturing the local id by reference works because the constructor does not return before the
    // value has been set.
    thread_ = std::thread([this, body = std::move(body), &id] {
        // The queue has to exist before the id is handed out, or a message posted to the thread at
        // once could be lost.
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
    // A second call does nothing: the driver's destructor calls finish and ~UiThread calls it
    // again.
    if (!thread_.joinable()) return;
    if (ended_future_.wait_for(UiDriver::bound) != std::future_status::ready) {
        ADD_FAILURE() << "UI thread " << id_ << " did not end; sending it WM_QUIT";
        // WM_QUIT ends a message loop that is still running; the join below then waits without a
        // bound.
        PostThreadMessageW(id_, WM_QUIT, 0, 0);
    }
    thread_.join();
}

UiDriver::UiDriver() {
    ui::ensure_thread_queue();  // the test's own sends wait on it
    ui::test::clear_records();
    // Counts from before the test's own windows and threads; the destructor compares against them.
    windows_before_ = ui::test::live_window_count();
    threads_before_ = ui::test::ui_thread_count();
    previous_responder_ =
        ui::test::set_responder([this](const ui::test::BoxRequest& box) { return answer(box); });
    previous_file_responder_ = ui::test::set_file_responder(
        [this](const ui::test::FileDialogRequest& request) { return choose_file(request); });
}

UiDriver::~UiDriver() {
    // Threads end first, because their message boxes still call answer on this object; the
    // responders are restored and the counts taken after that.
    for (auto& thread : threads_) {
        if (!thread->finished()) ADD_FAILURE() << "UI thread " << thread->id() << " left running";
        thread->finish();
    }
    ui::test::set_responder(std::move(previous_responder_));
    ui::test::set_file_responder(std::move(previous_file_responder_));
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
    // Waits without the mutex: the new thread may open a box at once, and answer needs the mutex.
    wait_idle(thread->id());
    return thread;
}

// Takes the first rule that matches, in the order they were added: two rules for the same text
// with IDYES and then IDNO answer the first box Yes and the second No. An answered rule is
// removed. A rule from hold_box has no answer and stays, so it also catches later boxes with that
// text.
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
    if (!ui::test::wait_until_idle(thread, wait_bound_))
        ADD_FAILURE() << "UI thread " << thread << " did not go idle; its windows:\n"
                      << snapshots(thread);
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

// Scans the visible top-level windows, then sleeps until the set changes or the time is up, and
// scans again. The window is returned only once the wait for its thread to go idle is over, so its
// start-up handling is done. On timeout the test fails with a list of the windows and the result
// is null.
HWND UiDriver::wait_for(const std::function<bool(HWND)>& wanted, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + wait_bound_;
    for (std::uint64_t seen = 0;;) {
        // The change count is read before the scan; a window that comes between scan and wait then
        // makes the wait below return at once instead of being missed.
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
    ADD_FAILURE() << "no window " << what << " came; the windows now:\n" << snapshots(0);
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
    // Asked first, since handling the message may destroy the window and its thread could no
    // longer be looked up.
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
    // Wakes waiting threads so they look at the moved clock before the idle check.
    ui::test::wake_all_queues();
    wait_all_idle();
}

void UiDriver::device_change(WPARAM event, DWORD letter_mask) {
    ui::test::broadcast_device_change(event, letter_mask);
    wait_all_idle();
}

HWND UiDriver::control(HWND dialog, int id) {
    const HWND found = GetDlgItem(dialog, id);
    if (!found) ADD_FAILURE() << "no control " << id << " in:\n" << snapshot(dialog);
    return found;
}

void UiDriver::set_text(HWND control, std::u16string_view text) {
    // WM_SETTEXT needs a terminating null, which a string view does not promise.
    const std::u16string terminated(text);
    send(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(terminated.c_str()));
}

// Posted, as a sent BM_CLICK would not return while its handler runs a modal dialog.
void UiDriver::click(HWND button) { post(button, BM_CLICK); }

bool UiDriver::checked(HWND button) { return send(button, BM_GETCHECK) == BST_CHECKED; }

void UiDriver::check(HWND button, bool wanted) {
    // Toggles by a click instead of setting the state, so the dialog gets its BN_CLICKED; nothing
    // is clicked if the state is already right.
    if (checked(button) != wanted) click(button);
}

void UiDriver::select(HWND control, int index) {
    EXPECT_TRUE(ui::test::user_select(control, index)) << "no row " << index << " to select in:\n"
                                                       << snapshot(GetParent(control));
    wait_idle(GetWindowThreadProcessId(control, nullptr));
}

void UiDriver::double_click(HWND control, int index) {
    EXPECT_TRUE(ui::test::user_double_click(control, index))
        << "no row " << index << " to double click in:\n" << snapshot(GetParent(control));
    wait_idle(GetWindowThreadProcessId(control, nullptr));
}

void UiDriver::check_item(HWND list_view, int index, bool wanted) {
    EXPECT_TRUE(ui::test::user_check_item(list_view, index, wanted))
        << "no check box in row " << index << " of:\n" << snapshot(GetParent(list_view));
    wait_idle(GetWindowThreadProcessId(list_view, nullptr));
}

// Each control class has its own message for the selected row. With nothing selected they give -1,
// the same value as the unknown class below, which also fails the test. A list view reports its
// first selected row, as the search starts from -1.
int UiDriver::selected(HWND control) {
    const std::u16string name = class_of(control);
    if (name == u"ListBox") return static_cast<int>(send(control, LB_GETCURSEL));
    if (name == u"ComboBox") return static_cast<int>(send(control, CB_GETCURSEL));
    if (name == u"SysTabControl32") return static_cast<int>(send(control, TCM_GETCURSEL));
    if (name == u"SysListView32")
        return static_cast<int>(send(control, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    ADD_FAILURE() << "no rows in a " << narrow(name);
    return -1;
}

// Keys for a combo box go to its edit child, where a user's typing lands; one without an edit
// field takes them itself.
HWND UiDriver::key_target(HWND control) {
    if (class_of(control) == u"ComboBox")
        if (const HWND edit = GetDlgItem(control, COMBO_EDIT_ID)) return edit;
    return control;
}

// The modifier state stays set until post has waited for the thread to go idle, because handlers
// read it while they process the key. Clearing it sooner could turn Ctrl+A into a plain A.
void UiDriver::key(HWND control, int virtual_key, KeyModifiers modifiers) {
    const HWND target = key_target(control);
    ui::test::set_key_state(VK_SHIFT, modifiers.shift);
    ui::test::set_key_state(VK_CONTROL, modifiers.ctrl);
    PostMessageW(target, WM_KEYDOWN, static_cast<WPARAM>(virtual_key), 1);
    // Repeat count 1 with bits 30 and 31 set, as in a real release: the key was down and is going
    // up.
    post(target, WM_KEYUP, static_cast<WPARAM>(virtual_key), static_cast<LPARAM>(0xC0000001));
    ui::test::set_key_state(VK_SHIFT, false);
    ui::test::set_key_state(VK_CONTROL, false);
}

void UiDriver::type(HWND control, std::u16string_view text) {
    const HWND target = key_target(control);
    // WM_CHAR alone, one per UTF-16 unit, without key-down messages; the queue keeps their order,
    // so one wait at the end is enough.
    for (const char16_t c : text) PostMessageW(target, WM_CHAR, c, 1);
    wait_idle(GetWindowThreadProcessId(target, nullptr));
}

std::optional<std::u16string> UiDriver::choose_file(const ui::test::FileDialogRequest& request) {
    std::lock_guard lock(mutex_);
    for (auto rule = file_rules_.begin(); rule != file_rules_.end(); ++rule) {
        if (!rule->match(request)) continue;
        const std::optional<std::u16string> path = rule->path;
        // Used up even when it holds no path; unlike a held box, such a rule answers one dialog.
        file_rules_.erase(rule);
        return path;
    }
    ADD_FAILURE() << "unexpected file dialog \"" << narrow(request.title) << "\" for \""
                  << narrow(request.file_name) << "\"";
    return std::nullopt;
}

void UiDriver::expect_file_dialog(std::function<bool(const ui::test::FileDialogRequest&)> match,
                                  std::optional<std::u16string> path) {
    std::lock_guard lock(mutex_);
    file_rules_.push_back(FileRule{std::move(match), std::move(path)});
}

UiDriver::ButtonState UiDriver::button(HWND dialog, int id) const {
    const HWND control = GetDlgItem(dialog, id);
    if (!control) return {};
    return ButtonState{true, IsWindowVisible(control) != FALSE, IsWindowEnabled(control) != FALSE};
}

UiDriver::WizardButtons UiDriver::wizard_buttons(HWND sheet) const {
    return WizardButtons{button(sheet, ID_WIZBACK), button(sheet, ID_WIZNEXT),
                         button(sheet, ID_WIZFINISH), button(sheet, IDCANCEL),
                         button(sheet, ID_HELP)};
}

// BM_CLICK would be posted without regard to the button's visibility, so the state is checked
// first: a test cannot press what a user could not.
void UiDriver::press_button(HWND dialog, int id) {
    const ButtonState state = button(dialog, id);
    if (!state.present || !state.shown || !state.enabled) {
        ADD_FAILURE() << "button " << id << (state.present ? " is hidden or disabled" : " is missing");
        return;
    }
    click(GetDlgItem(dialog, id));
}

void UiDriver::back(HWND sheet) { press_button(sheet, ID_WIZBACK); }
void UiDriver::next(HWND sheet) { press_button(sheet, ID_WIZNEXT); }
void UiDriver::finish(HWND sheet) { press_button(sheet, ID_WIZFINISH); }
void UiDriver::cancel(HWND sheet) { press_button(sheet, IDCANCEL); }
void UiDriver::apply(HWND sheet) { press_button(sheet, ID_APPLY_NOW); }
void UiDriver::help(HWND sheet) { press_button(sheet, ID_HELP); }

UiDriver::ActivePage UiDriver::active_page(HWND sheet) {
    ActivePage page;
    page.index = ui::test::active_page_index(sheet);
    page.window = reinterpret_cast<HWND>(send(sheet, PSM_GETCURRENTPAGEHWND));
    page.template_id = ui::test::template_id(page.window);
    return page;
}

LRESULT UiDriver::send_to_page(HWND sheet, UINT message, WPARAM wparam, LPARAM lparam) {
    const HWND page = active_page(sheet).window;
    if (!page) {
        ADD_FAILURE() << "the sheet has no active page";
        return 0;
    }
    return send(page, message, wparam, lparam);
}

bool UiDriver::snapshot_png(HWND window, const std::string& path) const {
    const std::string error = ui::test::write_window_png(window, path);
    if (!error.empty()) ADD_FAILURE() << "no image of the window: " << error;
    return error.empty();
}
