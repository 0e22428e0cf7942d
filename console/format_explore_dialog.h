#pragma once
// CFormatExplore (4998, "Recovery Disk Error"): a drive offered for the
// recovery file is too full or carries no FAT file system; the administrator
// explores it, formats it (through the dialog's own format worker and sink)
// or cancels. The dialog cannot be left while its format runs.

#include <cstdint>
#include <optional>
#include <string>

#include "console_app.h"
#include "console_dialog.h"
#include "format_progress_sink.h"
#include "format_worker.h"

inline constexpr UINT VXLX_IDD_FORMAT_EXPLORE = 4998;
inline constexpr int VXLX_IDC_FORMAT_TEXT = 4994;
inline constexpr int VXLX_IDC_FORMAT_DRIVE = 4995;
inline constexpr int VXLX_IDC_EXPLORE_DRIVE = 4997;
inline constexpr int VXLX_IDC_FORMAT_PROGRESS = 11013;

class CFormatExplore : public CVxLxKrdDialog {
public:
    // `too_full`: the drive has too little room (else: no usable file
    // system); `free_low`/`free_high`: its free bytes. `host` (borrowed;
    // null: no descriptions) describes a failed format's code.
    CFormatExplore(bool too_full, char letter, DWORD free_low, DWORD free_high,
                   CWnd* parent = nullptr, CVxLxKrdClientHost* host = VXLX_console_host());

    const std::u16string& text() const { return text_; }

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    // The Cancel button is disabled while formatting, so closing the window
    // is refused here rather than by the Cancel command.
    void OnClose();
    void OnExplore();
    void OnFormat();
    LRESULT OnFormatProgress(WPARAM percent, LPARAM);
    LRESULT OnFormatDone(WPARAM, LPARAM);
    LRESULT OnFormatError(WPARAM, LPARAM code);

    DECLARE_MESSAGE_MAP()

private:
    void set_text(std::u16string text);
    void enable_buttons(bool enable);
    void show_progress(bool shown);
    bool refuse_while_formatting();

    CVxLxKrdClientHost* host_;
    bool too_full_;
    char letter_;
    std::uint64_t free_bytes_;
    std::u16string text_;
    // Made with the window; the worker (declared after it) is joined first.
    std::optional<VXLX_window_format_sink> sink_;
    VXLX_format_worker worker_;
};
