// The fake Winlogon dispatch: recorded calls over the window layer's own
// dialogs and boxes.

#include "fake_winlogon.h"

#include <gtest/gtest.h>

#include <atomic>

#include "ui/message_box.h"
#include "ui/resources.h"

namespace {

// Stands in for Winlogon's dispatch table and keeps a list of what was called through it. The
// table's functions are static, so they reach the fake through this pointer, which the constructor
// claims and the destructor gives back. A dialog runs under fake_procedure, which forwards
// messages to the caller's procedure and can end the dialog after its WM_INITDIALOG. The call list
// and the pending end result are shared between threads under one mutex, while the running dialogs
// are tracked per thread.
std::atomic<FakeWinlogon*> the_fake{nullptr};

// What the fake's dialog procedure passes on to the caller's.
struct DialogRun {
    DLGPROC procedure;
    LPARAM param;
    std::optional<int> end_with;
    HWND dialog = nullptr;
};

// Holds pointers to locals of dialog_box_param; a dialog opened from another one's procedure adds
// a second entry.
thread_local std::vector<DialogRun*> runs;  // innermost last

DialogRun* run_of(HWND dialog) {
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        if ((*it)->dialog == dialog) return *it;
    // Null for a message that arrives before WM_INITDIALOG has stored the handle, such as
    // WM_SETFONT.
    return nullptr;
}

INT_PTR fake_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
        DialogRun* run = reinterpret_cast<DialogRun*>(lparam);
        // Stored before the caller's procedure runs, because messages it sends to the dialog come
        // back here and are matched by handle.
        run->dialog = dialog;
        const INT_PTR answer = run->procedure(dialog, message, wparam, run->param);
        if (run->end_with) EndDialog(dialog, *run->end_with);
        return answer;
    }
    DialogRun* run = run_of(dialog);
    return run ? run->procedure(dialog, message, wparam, lparam) : 0;
}

std::u16string text_of(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

}  // namespace

FakeWinlogon::FakeWinlogon() {
    table_.WlxDialogBoxParam = &dialog_box_param;
    table_.WlxMessageBox = &message_box;
    table_.WlxSetTimeout = &set_timeout;
    FakeWinlogon* none = nullptr;
    // A second fake fails the test and leaves the first one in place; the destructor likewise
    // clears the pointer only if it is its own.
    if (!the_fake.compare_exchange_strong(none, this))
        ADD_FAILURE() << "one FakeWinlogon at a time";
}

FakeWinlogon::~FakeWinlogon() {
    FakeWinlogon* self = this;
    the_fake.compare_exchange_strong(self, nullptr);
}

void FakeWinlogon::end_next_dialog(int result) {
    std::lock_guard lock(mutex_);
    end_next_ = result;
}

std::vector<FakeWinlogon::Call> FakeWinlogon::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeWinlogon::Call> FakeWinlogon::calls(const std::string& function) const {
    std::vector<Call> matching;
    for (Call& call : calls())
        if (call.function == function) matching.push_back(std::move(call));
    return matching;
}

FakeWinlogon& FakeWinlogon::current() { return *the_fake.load(); }

void FakeWinlogon::record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

std::optional<int> FakeWinlogon::take_end() {
    std::lock_guard lock(mutex_);
    // The result is used up by one dialog, so a dialog nested in it runs normally.
    return std::exchange(end_next_, std::nullopt);
}

int FakeWinlogon::dialog_box_param(HANDLE wlx, HANDLE instance, LPWSTR template_name, HWND owner,
                                   DLGPROC procedure, LPARAM param) {
    FakeWinlogon& fake = current();
    DialogRun run{procedure, param, fake.take_end()};
    runs.push_back(&run);
    const auto result = static_cast<int>(DialogBoxParamW(static_cast<HINSTANCE>(instance),
                                                         template_name, owner, &fake_procedure,
                                                         reinterpret_cast<LPARAM>(&run)));
    runs.pop_back();
    Call call;
    call.function = "WlxDialogBoxParam";
    call.wlx = wlx;
    call.owner = owner;
    call.instance = instance;
    call.template_id = reinterpret_cast<std::uintptr_t>(template_name);
    call.result = result;
    // Recorded after the dialog has ended, so calls made while it was up come earlier in the list.
    fake.record(std::move(call));
    return result;
}

int FakeWinlogon::message_box(HANDLE wlx, HWND owner, LPWSTR text, LPWSTR title, UINT style) {
    const int result = MessageBoxW(owner, text, title, style);
    Call call;
    call.function = "WlxMessageBox";
    call.wlx = wlx;
    call.owner = owner;
    call.text = text_of(text);
    call.title = text_of(title);
    call.style = style;
    call.result = result;
    current().record(std::move(call));
    return result;
}

BOOL FakeWinlogon::set_timeout(HANDLE wlx, DWORD timeout) {
    Call call;
    call.function = "WlxSetTimeout";
    call.wlx = wlx;
    call.timeout = timeout;
    current().record(std::move(call));
    return TRUE;
}
