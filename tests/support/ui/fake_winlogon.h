#pragma once
// A Winlogon dispatch table for tests: every call is recorded (on whatever
// thread makes it); WlxDialogBoxParam runs DialogBoxParamW and, when asked,
// ends the dialog with one of Winlogon's own results as soon as it is up;
// WlxMessageBox runs MessageBoxW; WlxSetTimeout only records. One fake at a
// time (the table's functions find it through a process-wide pointer).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/winlogon.h"

class FakeWinlogon {
public:
    struct Call {
        std::string function;  // "WlxDialogBoxParam", "WlxMessageBox", "WlxSetTimeout", ...
        HANDLE wlx = nullptr;
        HWND owner = nullptr;
        HANDLE instance = nullptr;
        std::uintptr_t template_id = 0;  // a template name's number (MAKEINTRESOURCE)
        std::u16string text, title;
        UINT style = 0;
        DWORD timeout = 0;
        int result = 0;
    };

    FakeWinlogon();
    ~FakeWinlogon();
    FakeWinlogon(const FakeWinlogon&) = delete;
    FakeWinlogon& operator=(const FakeWinlogon&) = delete;

    // The handle Winlogon passes (non-null) and its table.
    HANDLE handle() const { return const_cast<char*>(&tag_); }
    const WLX_DISPATCH_VERSION_1_0* table() const { return &table_; }

    // The next dialog run through the table ends with `result` (Winlogon's
    // 101 to 104, or any other value) right after WM_INITDIALOG.
    void end_next_dialog(int result);

    std::vector<Call> calls() const;
    // The recorded calls of one function.
    std::vector<Call> calls(const std::string& function) const;

private:
    static FakeWinlogon& current();
    void record(Call call);
    std::optional<int> take_end();

    static int dialog_box_param(HANDLE wlx, HANDLE instance, LPWSTR template_name, HWND owner,
                                DLGPROC procedure, LPARAM param);
    static int message_box(HANDLE wlx, HWND owner, LPWSTR text, LPWSTR title, UINT style);
    static BOOL set_timeout(HANDLE wlx, DWORD timeout);

    char tag_ = 0;
    WLX_DISPATCH_VERSION_1_0 table_{};
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::optional<int> end_next_;
};
