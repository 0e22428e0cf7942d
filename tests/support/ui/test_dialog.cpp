// The test dialog (test_dialog.h).

#include "test_dialog.h"

#include <cstdio>

namespace uitest {

// Runs a modal dialog on its own UI thread and turns its controls' messages into text lines. The
// constructor starts the thread and waits for the window; from then on procedure formats commands,
// notifications and scrolls with the helpers here and appends them through log, and take hands the
// lines to the test's thread. The mutex guards the lines, as the two threads share them. The
// destructor closes the dialog and waits for the thread, which uses this object until then.
std::string hex(std::uint64_t value) {
    char text[24];
    // The # flag adds 0x except to zero: 0x300 gives "0x300", 0 gives "0".
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
    return text;
}

std::string command(int id, WORD code, std::u16string_view text) {
    return "command " + std::to_string(id) + " " + hex(code) + " \"" +
           win32::utf16_to_utf8(text) + "\"";
}

std::string notification(const NMHDR& header) {
    std::string line = "notify " + std::to_string(header.idFrom) + " ";
    switch (header.code) {
    case LVN_ITEMCHANGED: {
        // Each of these records starts with its NMHDR, so the header's address is the record's;
        // the code tells which type it is.
        const auto& info = reinterpret_cast<const NMLISTVIEW&>(header);
        return line + "LVN_ITEMCHANGED " + std::to_string(info.iItem) + " " +
               hex(info.uOldState) + " -> " + hex(info.uNewState);
    }
    case HDN_ITEMCHANGED: {
        const auto& info = reinterpret_cast<const NMHEADERW&>(header);
        return line + "HDN_ITEMCHANGED " + std::to_string(info.iItem) + " width " +
               std::to_string(info.pitem->cxy);
    }
    case NM_CLICK:
    case NM_DBLCLK: {
        const auto& info = reinterpret_cast<const NMITEMACTIVATE&>(header);
        return line + (header.code == NM_CLICK ? "NM_CLICK " : "NM_DBLCLK ") +
               std::to_string(info.iItem);
    }
    case UDN_DELTAPOS: {
        const auto& info = reinterpret_cast<const NMUPDOWN&>(header);
        return line + "UDN_DELTAPOS " + std::to_string(info.iPos) + " " +
               std::to_string(info.iDelta);
    }
    case TCN_SELCHANGING:
    case TCN_SELCHANGE:
        // The control is asked at this moment, so TCN_SELCHANGING logs the tab being left and
        // TCN_SELCHANGE the new one.
        return line + (header.code == TCN_SELCHANGE ? "TCN_SELCHANGE " : "TCN_SELCHANGING ") +
               std::to_string(SendMessageW(header.hwndFrom, TCM_GETCURSEL, 0, 0));
    default: return line + hex(header.code);
    }
}

TestDialog::TestDialog(UiDriver& driver, ui::DialogTemplate dialog_template,
                       std::function<void(HWND)> init)
    : driver_(driver), template_(std::move(dialog_template)), init_(std::move(init)) {
    task_.emplace(driver_.start([this] {
        return DialogBoxIndirectParamW(nullptr, &template_, nullptr, procedure,
                                       reinterpret_cast<LPARAM>(this));
    }));
    // Found by caption, so the caption must differ from those of other visible windows. window()
    // is null until this returns, also while init runs.
    window_ = driver_.wait_for_window(template_.caption);
}

TestDialog::~TestDialog() {
    // The default handling turns WM_CLOSE into an IDCANCEL command, which ends the dialog when it
    // names no control.
    if (window_ && IsWindow(window_)) driver_.post(window_, WM_CLOSE);
    task_->result();
}

std::vector<std::string> TestDialog::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
}

void TestDialog::log(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

INT_PTR TestDialog::procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
        // Stored before init runs, so that messages caused by init find the object and are logged;
        // earlier messages find null and go unhandled.
        SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        auto* self = reinterpret_cast<TestDialog*>(lparam);
        if (self->init_) self->init_(dialog);
        return TRUE;
    }
    auto* self = reinterpret_cast<TestDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!self) return FALSE;
    switch (message) {
    case WM_COMMAND: {
        const auto id = LOWORD(static_cast<DWORD>(wparam));
        const auto control = reinterpret_cast<HWND>(lparam);
        if (id == IDCANCEL && !control) return EndDialog(dialog, IDCANCEL);
        WCHAR text[256] = {};
        // A password stays out of the log, as out of any other copy.
        if (control && !(GetWindowLongPtrW(control, GWL_STYLE) & ES_PASSWORD))
            GetWindowTextW(control, text, static_cast<int>(std::size(text)));
        self->log(command(id, HIWORD(static_cast<DWORD>(wparam)), text));
        return TRUE;
    }
    case WM_NOTIFY: {
        const auto& header = *reinterpret_cast<const NMHDR*>(lparam);
        self->log(notification(header));
        // A dialog procedure's return value only says the message was handled; the control reads
        // its answer from DWLP_MSGRESULT.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, header.code == self->refused_ ? TRUE : FALSE);
        return TRUE;
    }
    case WM_VSCROLL:
        self->log("vscroll " + std::to_string(HIWORD(static_cast<DWORD>(wparam))));
        return TRUE;
    default: return FALSE;
    }
}

ui::DialogControl control(WORD id, std::u16string class_name, DWORD style, std::u16string text,
                          SHORT x, SHORT y, SHORT cx, SHORT cy) {
    ui::DialogControl c;
    c.id = id;
    c.class_name = std::move(class_name);
    c.text = std::move(text);
    c.style = WS_CHILD | WS_VISIBLE | style;
    c.x = x;
    c.y = y;
    c.cx = cx;
    c.cy = cy;
    return c;
}

ui::DialogTemplate dialog(std::u16string caption, std::vector<ui::DialogControl> controls) {
    ui::DialogTemplate t;
    t.caption = std::move(caption);
    // WS_VISIBLE matters: the driver's window search passes over hidden windows.
    t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME;
    t.cx = 200;
    t.cy = 150;
    t.controls = std::move(controls);
    return t;
}

}  // namespace uitest
