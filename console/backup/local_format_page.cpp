// The format page of the local backup.

#include "backup/local_format_page.h"

#include "backup/backup_ids.h"
#include "console_strings.h"
#include "drive_state.h"
#include "mfc/app.h"
#include "ui/common_controls.h"
#include "ui/message_box.h"
#include "util/trace_scope.h"
#include "win32/format.h"
#include "win32/volumes.h"

namespace {

// Formats the chosen drive without blocking the wizard's window. Next posts WM_FORMAT_START, whose
// handler starts the worker with sink_; the start, progress, done and error messages then update
// the texts, the bar and the buttons. The session's drive_state steers it all: NOT_FAT lets the
// page show and makes Next start a format, and USABLE, set only after the new volume has been
// read, lets Next leave the page.
constexpr DWORD kVolumeTextChars = 256;

// String 24 of the formatted volume, or nothing when the volume cannot be
// read.
std::optional<std::u16string> formatted_volume_text(WCHAR letter) {
    // GetVolumeInformationW needs the trailing backslash on a drive root.
    const WCHAR root[] = {letter, u':', u'\\', 0};
    // Each buffer has one character more than the size passed to the call and starts zeroed, so
    // the text is terminated.
    WCHAR name[kVolumeTextChars + 1] = {};
    WCHAR file_system[kVolumeTextChars + 1] = {};
    ULARGE_INTEGER free_bytes{}, total_bytes{}, total_free{};
    if (!GetVolumeInformationW(root, name, kVolumeTextChars, nullptr, nullptr, nullptr,
                               file_system, kVolumeTextChars) ||
        !GetDiskFreeSpaceExW(root, &free_bytes, &total_bytes, &total_free))
        return std::nullopt;
    // Sizes are split into whole MB and the KB left over: 1,500,000 KB gives 1464 MB and 1,500,000
    // - 1024 * 1464 = 864 KB.
    const ULONGLONG total_kb = total_bytes.QuadPart / 1024, free_kb = total_free.QuadPart / 1024;
    const ULONGLONG total_mb = total_kb / 1024, free_mb = free_kb / 1024;
    return win32::format_wide(VXLX_console_string(VXLX_IDS_FORMATTED_VOLUME).c_str(),
                              static_cast<const WCHAR*>(name),
                              static_cast<const WCHAR*>(file_system), int(total_mb),
                              int(total_kb - 1024 * total_mb), int(free_mb),
                              int(free_kb - 1024 * free_mb));
}

}  // namespace

IMPLEMENT_DYNAMIC(CWizLocalPromptFormat, CVxLxWizardPage)

BEGIN_MESSAGE_MAP(CWizLocalPromptFormat, CVxLxWizardPage)
    ON_MESSAGE(WM_FORMAT_START, &CWizLocalPromptFormat::OnFormatStart)
    ON_MESSAGE(WM_FORMAT_STARTED, &CWizLocalPromptFormat::OnFormatStarted)
    ON_MESSAGE(WM_FORMAT_PROGRESS, &CWizLocalPromptFormat::OnFormatProgress)
    ON_MESSAGE(WM_FORMAT_DONE, &CWizLocalPromptFormat::OnFormatDone)
    ON_MESSAGE(WM_FORMAT_ERROR, &CWizLocalPromptFormat::OnFormatError)
END_MESSAGE_MAP()

CWizLocalPromptFormat::CWizLocalPromptFormat(CIronholdSession& session)
    : CVxLxWizardPage(session, VXLX_IDD_WIZ_LOCAL_PROMPT_FORMAT, 16, 17,
                      u"IDD_WIZ_LOCAL_PROMPT_FORMAT") {}

BOOL CWizLocalPromptFormat::OnInitDialog() {
    const BOOL result = CVxLxWizardPage::OnInitDialog();
    // The sink needs the window handle, which does not exist yet in the constructor. OnFormatStart
    // dereferences sink_, so it must be filled here first.
    sink_.emplace(m_hWnd);
    return result;
}

BOOL CWizLocalPromptFormat::OnSetActive() {
    // FALSE makes the sheet pass over this page, so a drive in another state never sees the format
    // prompt.
    if (!local_mode() || session_.drive_state != VXLX_DRIVE_NOT_FAT) return FALSE;
    set_item_text(VXLX_IDC_PROMPT_TEXT,
                  win32::format_wide(VXLX_console_string(VXLX_IDS_UNSUPPORTED_MEDIA).c_str(),
                                     char(session_.drive_letter)));
    set_item_text(VXLX_IDC_WIZ_STATUS_TEXT, session_.media_format);
    ::SendDlgItemMessageW(m_hWnd, VXLX_IDC_FORMAT_BAR, PBM_SETPOS, 0, 0);
    set_buttons(PSWIZB_BACK | PSWIZB_NEXT);
    return CVxLxWizardPage::OnSetActive();
}

LRESULT CWizLocalPromptFormat::OnWizardNext() {
    if (session_.drive_state == VXLX_DRIVE_USABLE) return 0;
    // The buttons are held before the message is posted, so a second Next cannot queue another
    // format. Posting lets this handler return -1 before the work begins.
    if (session_.drive_state == VXLX_DRIVE_NOT_FAT) {
        set_buttons(0);
        ::PostMessageW(m_hWnd, WM_FORMAT_START, 0, 0);
    }
    return -1;
}

BOOL CWizLocalPromptFormat::OnQueryCancel() {
    // Only a running format blocks Cancel; before the start and after the end the wizard may be
    // closed.
    if (!worker_.in_progress()) return TRUE;
    AfxMessageBox(VXLX_IDS_CANNOT_CANCEL_FORMAT, MB_OK | MB_ICONERROR);
    return FALSE;
}

// A nonzero code from start means no format is running and no report will follow, so the failure
// has to be shown from here.
LRESULT CWizLocalPromptFormat::OnFormatStart(WPARAM, LPARAM) {
    VXLX_trace_scope scope("CWizLocalPromptFormat::OnFormatStart");
    // A format that cannot start is reported as a failed one, which gives
    // the buttons back.
    if (const DWORD code = worker_.start(char(session_.drive_letter), *sink_)) show_failure(code);
    return 0;
}

LRESULT CWizLocalPromptFormat::OnFormatStarted(WPARAM, LPARAM) {
    set_item_text(VXLX_IDC_WIZ_STATUS_TEXT, VXLX_console_string(VXLX_IDS_FORMAT_STARTING));
    return 0;
}

// The percentage travels in the message itself and feeds both the bar and the text, so the two
// agree.
LRESULT CWizLocalPromptFormat::OnFormatProgress(WPARAM percent, LPARAM) {
    ::SendDlgItemMessageW(m_hWnd, VXLX_IDC_FORMAT_BAR, PBM_SETPOS, percent, 0);
    set_item_text(VXLX_IDC_WIZ_STATUS_TEXT,
                  win32::format_wide(VXLX_console_string(VXLX_IDS_FORMAT_PERCENT).c_str(),
                                     DWORD(percent)));
    return 0;
}

LRESULT CWizLocalPromptFormat::OnFormatDone(WPARAM, LPARAM) {
    set_item_text(VXLX_IDC_WIZ_STATUS_TEXT, VXLX_console_string(VXLX_IDS_FORMAT_COMPLETED));
    // A finished format is not yet taken as success: the volume must also be readable, or the page
    // falls back to the failure state.
    const std::optional<std::u16string> volume = formatted_volume_text(session_.drive_letter);
    if (!volume) {
        show_failure(VXLX_ERROR_FORMATTED_VOLUME_UNREADABLE);
        return 0;
    }
    set_item_text(VXLX_IDC_PROMPT_TEXT, *volume);
    // This is what makes the next OnWizardNext return 0, and it must come before the buttons are
    // given back.
    session_.drive_state = VXLX_DRIVE_USABLE;
    set_buttons(PSWIZB_BACK | PSWIZB_NEXT);
    return 0;
}

// The error code comes in lParam, where OnFormatProgress has its value in wParam.
LRESULT CWizLocalPromptFormat::OnFormatError(WPARAM, LPARAM code) {
    show_failure(DWORD(code));
    return 0;
}

// The drive may be formatted again, or another one chosen.
void CWizLocalPromptFormat::show_failure(DWORD code) {
    set_item_text(VXLX_IDC_PROMPT_TEXT,
                  win32::format_wide(VXLX_console_string(VXLX_IDS_FORMAT_FAILED).c_str(),
                                     char(session_.drive_letter)));
    set_item_text(VXLX_IDC_WIZ_STATUS_TEXT,
                  win32::format_wide(VXLX_console_string(VXLX_IDS_FORMAT_FAILURE_CODE).c_str(),
                                     code));
    // Set again so that Next starts another format, also when the format itself ended but its
    // volume could not be read.
    session_.drive_state = VXLX_DRIVE_NOT_FAT;
    set_buttons(PSWIZB_BACK | PSWIZB_NEXT);
}
