// The "Recovery Disk Error" dialog: its texts, Explore, and a format run with
// its buttons held until the worker reports the end.

#include "format_explore_dialog.h"

#include "client_host.h"
#include "console_strings.h"
#include "mfc/app.h"
#include "ui/common_controls.h"
#include "ui/message_box.h"
#include "ui/shell.h"
#include "util/trace_scope.h"
#include "win32/format.h"
#include "win32/text.h"

namespace {

constexpr UINT IDS_FORMAT_COMPLETED = 22;
constexpr UINT IDS_UNSUPPORTED_FORMAT = 57417;
constexpr UINT IDS_TOO_FULL = 57418;
constexpr UINT IDS_FORMATTING = 57419;
constexpr UINT IDS_CANNOT_CANCEL = 57420;
constexpr UINT IDS_FORMAT_FAILED = 57421;

// The recovery file's room, in KiB, as the text states it.
constexpr int kSpaceRequiredKb = 16;
constexpr DWORD kDescriptionChars = 1024;

}  // namespace

BEGIN_MESSAGE_MAP(CFormatExplore, CVxLxKrdDialog)
    ON_BN_CLICKED(VXLX_IDC_EXPLORE_DRIVE, &CFormatExplore::OnExplore)
    ON_BN_CLICKED(VXLX_IDC_FORMAT_DRIVE, &CFormatExplore::OnFormat)
    ON_WM_CLOSE()
    ON_MESSAGE(WM_FORMAT_PROGRESS, &CFormatExplore::OnFormatProgress)
    ON_MESSAGE(WM_FORMAT_DONE, &CFormatExplore::OnFormatDone)
    ON_MESSAGE(WM_FORMAT_ERROR, &CFormatExplore::OnFormatError)
END_MESSAGE_MAP()

CFormatExplore::CFormatExplore(bool too_full, char letter, DWORD free_low, DWORD free_high,
                               CWnd* parent, CVxLxKrdClientHost* host)
    : CVxLxKrdDialog(VXLX_IDD_FORMAT_EXPLORE, u"IDD_FORMAT_EXPLORE", parent),
      host_(host),
      too_full_(too_full),
      letter_(letter),
      free_bytes_(std::uint64_t(free_high) << 32 | free_low) {}

// The sink needs the window's handle, so it is made here, before a click on Format can use it.
BOOL CFormatExplore::OnInitDialog() {
    VXLX_trace_scope scope("CFormatExplore::OnInitDialog");
    CVxLxKrdDialog::OnInitDialog();
    sink_.emplace(m_hWnd);
    // The too-full text takes the letter, the room needed and the room left, in that order; the
    // other text takes only the letter. Free bytes are cut down to whole KiB: 6120 bytes show as
    // 5.
    set_text(too_full_ ? win32::format_wide(VXLX_console_string(IDS_TOO_FULL).c_str(), letter_,
                                            kSpaceRequiredKb, int(free_bytes_ / 1024))
                       : win32::format_wide(VXLX_console_string(IDS_UNSUPPORTED_FORMAT).c_str(),
                                            letter_));
    show_progress(false);
    return TRUE;
}

void CFormatExplore::OnOK() {
    if (refuse_while_formatting()) return;
    EndDialog(IDOK);
}

void CFormatExplore::OnCancel() {
    if (refuse_while_formatting()) return;
    EndDialog(IDCANCEL);
}

// A close message can arrive even with the Cancel button disabled, so it asks the same question as
// the two buttons.
void CFormatExplore::OnClose() {
    if (refuse_while_formatting()) return;
    CVxLxKrdDialog::OnClose();
}

void CFormatExplore::OnExplore() {
    VXLX_trace_scope scope("CFormatExplore::OnExplore");
    const char16_t root[] = {char16_t(letter_), u':', u'\\', 0};
    ShellExecuteW(m_hWnd, u"explore", root, nullptr, nullptr, SW_SHOWNORMAL);
}

// The text, buttons and bar are set before the worker starts, so the progress and end messages
// find the dialog already in its formatting state. If the start is refused, the error handler is
// called directly and puts the buttons back.
void CFormatExplore::OnFormat() {
    VXLX_trace_scope scope("CFormatExplore::OnFormat");
    set_text(VXLX_console_string(IDS_FORMATTING));
    enable_buttons(false);
    ::SendDlgItemMessageW(m_hWnd, VXLX_IDC_FORMAT_PROGRESS, PBM_SETPOS, 0, 0);
    show_progress(true);
    // A format that cannot start is shown as any failed format.
    if (const DWORD code = worker_.start(letter_, *sink_)) OnFormatError(0, LPARAM(code));
}

LRESULT CFormatExplore::OnFormatProgress(WPARAM percent, LPARAM) {
    ::SendDlgItemMessageW(m_hWnd, VXLX_IDC_FORMAT_PROGRESS, PBM_SETPOS, percent, 0);
    return 0;
}

// Ends the dialog without going through OnOK, so closing does not depend on whether the worker
// still counts as running at that moment. The buttons stay disabled while the message box is open.
LRESULT CFormatExplore::OnFormatDone(WPARAM, LPARAM) {
    AfxMessageBox(IDS_FORMAT_COMPLETED, MB_OK);
    EndDialog(IDOK);
    return 0;
}

// Reached by the worker's message and directly from OnFormat. The dialog stays open afterwards, so
// the user can try again, explore or cancel.
LRESULT CFormatExplore::OnFormatError(WPARAM, LPARAM code) {
    WCHAR description[kDescriptionChars] = {};
    // Without a host the description stays empty and the text still carries the code.
    if (host_) host_->get_error_description(DWORD(code), description, kDescriptionChars);
    set_text(win32::format_wide(VXLX_console_string(IDS_FORMAT_FAILED).c_str(),
                                static_cast<const WCHAR*>(description), DWORD(code)));
    show_progress(false);
    enable_buttons(true);
    return 0;
}

// The text is kept as well as shown, so that text() returns what the control was last given.
void CFormatExplore::set_text(std::u16string text) {
    text_ = std::move(text);
    ::SetDlgItemTextW(m_hWnd, VXLX_IDC_FORMAT_TEXT, text_.c_str());
}

// All four buttons change together; a single one left enabled would let the user act on the drive
// or leave during a format.
void CFormatExplore::enable_buttons(bool enable) {
    for (int id : {IDOK, IDCANCEL, VXLX_IDC_FORMAT_DRIVE, VXLX_IDC_EXPLORE_DRIVE})
        ::EnableWindow(::GetDlgItem(m_hWnd, id), enable);
}

void CFormatExplore::show_progress(bool shown) {
    ::ShowWindow(::GetDlgItem(m_hWnd, VXLX_IDC_FORMAT_PROGRESS), shown ? SW_SHOW : SW_HIDE);
}

// Returns true when the caller must stay in the dialog. The message box appears only in that case,
// so an idle dialog closes without one.
bool CFormatExplore::refuse_while_formatting() {
    if (!worker_.in_progress()) return false;
    AfxMessageBox(IDS_CANNOT_CANCEL, MB_ICONERROR);
    return true;
}
