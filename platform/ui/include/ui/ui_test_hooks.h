#pragma once
// Test-only access to the user interface: the process responder that answers
// message boxes, the recorder log, live window and UI-thread counts, idle
// waits, WM_DEVICECHANGE delivery, the key state and waking queues after a
// test clock moved. Only tests include this header (tests/support/ui builds
// the UiDriver on it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ui/windows.h"

namespace ui::test {

// A message box as its caller asked for it.
struct BoxRequest {
    DWORD thread = 0;
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;
    UINT type = 0;
};

struct BoxRecord : BoxRequest {
    int answer = 0;
};

// Asked on the box's thread each time the box's queue runs idle; an answer
// ends the box with it, nullopt leaves it showing. Installing one makes the
// process attended: modal dialogs then wait for the test instead of
// cancelling themselves. Empty uninstalls. Returns the previous one.
using Responder = std::function<std::optional<int>(const BoxRequest&)>;
Responder set_responder(Responder responder);

// The answer an unattended box gives: IDCANCEL when it has Cancel, else its
// default button.
int cancel_answer(UINT type);

// One recorded call: its function's name and its arguments (numbers, texts;
// a null text is an empty one).
using Argument = std::variant<std::uint64_t, std::u16string>;
struct RecordedCall {
    DWORD thread = 0;
    std::string function;
    std::vector<Argument> arguments;
};
std::vector<RecordedCall> recorded_calls();
std::vector<BoxRecord> recorded_boxes();
void clear_records();

std::size_t live_window_count();  // the desktop not counted
std::size_t ui_thread_count();    // threads with a queue
std::vector<HWND> top_level_windows();
std::vector<HWND> windows_of_thread(DWORD thread);
// A window's text and its dialog template's resource id (0: none), read
// without a message, so a busy thread does not block the reader.
std::u16string window_text(HWND window);
WORD template_id(HWND window);

// Waits (bounded in real time) until the thread waits for a message with
// nothing it could take, or has no queue; false when the bound ran out.
bool wait_until_idle(DWORD thread, std::chrono::milliseconds bound);
// Waits (bounded) until a window was made, shown or destroyed after the
// count `seen` (start with 0); returns the new count.
std::uint64_t wait_for_window_change(std::uint64_t seen, std::chrono::milliseconds bound);
// Sends other threads wait on that the thread has not served yet.
std::size_t pending_sends(DWORD thread);
// Every waiting queue looks again at its timers (after FakeClock::advance).
void wake_all_queues();

// Sends WM_DEVICECHANGE with a DEV_BROADCAST_VOLUME of `letter_mask` to
// every top-level window (DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE).
void broadcast_device_change(WPARAM event, DWORD letter_mask);

// A window and its controls as text (UTF-8), read without messages so a busy
// thread does not block it: the window's class, caption and template, then
// per child its id, class, text (a password edit's masked), flags
// (disabled, hidden, focused) and the control's own state (checks,
// selection, items, rows, positions), one line each.
std::string window_snapshot(HWND window);
// The window (frame, caption and visible controls) drawn by the screen's
// painter to a PNG file, without a display; empty, or what went wrong.
std::string write_window_png(HWND window, const std::string& path);

// A text the window or one of its visible controls draws cut off: the
// pixels it needs against the room its control gives it, measured in the
// painter's fonts. Static texts (left, centred, right; wrapped at their
// width), push buttons, check boxes, radio buttons, group boxes and tab
// labels are measured.
struct TextMisfit {
    HWND control = nullptr;
    int id = 0;
    std::u16string text;
    SIZE needed{}, room{};
};
std::vector<TextMisfit> text_misfits(HWND window);

// The screen back end (ui/screen.h), for tests under an X server of their
// own. wait_until_drawn: every shown top-level window is on the display as
// it now is (bounded; false when the screen does not run or the bound ran
// out). sync_screen_input: the events the X server holds for the process
// are taken and delivered as messages (posted) before it returns (bounded).
// stop_screen: closes the display (before its server goes); the process
// then stays headless.
bool wait_until_drawn(std::chrono::milliseconds bound);
bool sync_screen_input(std::chrono::milliseconds bound);
void stop_screen();

// What a user does to a control, sent to the control's thread, with the
// notifications the user's act gives: a row of a list box, combo box or list
// view, or a tab, chosen (single click); a row double clicked; a list view
// row's check box set or cleared. FALSE when the control has no such row.
BOOL user_select(HWND control, int index);
BOOL user_double_click(HWND control, int index);
BOOL user_check_item(HWND list_view, int index, bool checked);
// A file dialog as its caller asked for it (filters as description and
// pattern pairs; file_name is the initial name).
struct FileDialogRequest {
    DWORD thread = 0;
    HWND owner = nullptr;
    bool save = false;
    std::u16string title;
    std::vector<std::pair<std::u16string, std::u16string>> filters;
    DWORD filter_index = 0;
    std::u16string file_name;
    std::u16string initial_dir;
    std::u16string default_extension;
    DWORD flags = 0;
};
// Asked on the dialog's thread: the chosen path, or nullopt to cancel.
// Without one, file dialogs are cancelled (on screen a person answers in the
// layer's form). Returns the previous one.
using FileResponder = std::function<std::optional<std::u16string>(const FileDialogRequest&)>;
FileResponder set_file_responder(FileResponder responder);

// The index of a property sheet's active page (-1: none), asked of the
// sheet's thread.
int active_page_index(HWND sheet);

void set_key_state(int virtual_key, bool down);
void clear_key_state();

}  // namespace ui::test
