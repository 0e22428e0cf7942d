#pragma once
// A modal dialog for tests of controls: made from a template on a UI
// thread of the driver, it logs what its controls tell it (WM_COMMAND,
// WM_NOTIFY, WM_VSCROLL) as lines a test compares, and ends on WM_CLOSE.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ui/common_controls.h"
#include "ui/controls.h"
#include "ui_driver.h"
#include "win32/text.h"

namespace uitest {

std::string hex(std::uint64_t value);
// The log lines: a command of a control with the control's text at the
// time, and the notifications with their records' fields.
std::string command(int id, WORD code, std::u16string_view text);
std::string notification(const NMHDR& header);

class TestDialog {
public:
    // `init` runs in WM_INITDIALOG on the dialog's thread.
    TestDialog(UiDriver& driver, ui::DialogTemplate dialog_template,
               std::function<void(HWND)> init = {});
    // Closes the dialog and waits for its thread.
    ~TestDialog();

    HWND window() const { return window_; }
    HWND item(int id) { return driver_.control(window_, id); }
    // The lines logged since the last call.
    std::vector<std::string> take();
    // WM_NOTIFY with this code is answered TRUE (a refusal).
    void refuse(UINT code) { refused_ = code; }

private:
    static INT_PTR procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
    void log(std::string line);

    UiDriver& driver_;
    ui::DialogTemplate template_;
    std::function<void(HWND)> init_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    UINT refused_ = 0;
    std::optional<UiTask<INT_PTR>> task_;
    HWND window_ = nullptr;
};

// A control of a test template (dialog units, visible child).
ui::DialogControl control(WORD id, std::u16string class_name, DWORD style,
                          std::u16string text = u"", SHORT x = 10, SHORT y = 10, SHORT cx = 80,
                          SHORT cy = 14);
ui::DialogTemplate dialog(std::u16string caption, std::vector<ui::DialogControl> controls);

}  // namespace uitest
