// The prompts for a missing medium and for a medium that is too full.

#include "backup/local_prompt_pages.h"

#include "backup/backup_ids.h"
#include "console_strings.h"
#include "drive_state.h"
#include "ui/message_box.h"
#include "ui/shell.h"
#include "win32/format.h"

namespace {

// The room the texts state for the recovery file, in KBytes.
constexpr int kSpaceRequiredKb = int(VXLX_RECOVERY_SPACE_NEEDED / 1024);

// Puts the drive letter into a console string, for texts that take the letter as their one
// argument.
std::u16string drive_text(UINT id, WCHAR letter) {
    return win32::format_wide(VXLX_console_string(id).c_str(), char(letter));
}

}  // namespace

IMPLEMENT_DYNAMIC(CWizLocalPrompt, CVxLxWizardPage)

CWizLocalPrompt::CWizLocalPrompt(CIronholdSession& session)
    : CVxLxWizardPage(session, VXLX_IDD_WIZ_LOCAL_PROMPT, 14, 15, u"IDD_WIZ_LOCAL_PROMPT") {}

BOOL CWizLocalPrompt::OnSetActive() {
    // The prompts rely on refusing activation: the sheet then tries the next page in the direction
    // of travel until one accepts.
    if (!local_mode() || session_.drive_state != VXLX_DRIVE_NO_VOLUME) return FALSE;
    set_item_text(VXLX_IDC_PROMPT_TEXT,
                  win32::format_wide(VXLX_console_string(VXLX_IDS_INSERT_MEDIA).c_str(),
                                     session_.drive_letter));
    set_item_text(VXLX_IDC_WIZ_STATUS_TEXT, VXLX_console_string(VXLX_IDS_NO_MEDIA));
    set_buttons(PSWIZB_BACK | PSWIZB_NEXT);
    return CVxLxWizardPage::OnSetActive();
}

LRESULT CWizLocalPrompt::OnWizardNext() {
    // Any other state moves on, not just a usable drive: a medium that proves too full is caught
    // by the size page, one without FAT by the format page.
    if (refresh_drive_state() != VXLX_DRIVE_NO_VOLUME) return 0;
    MessageBeep(MB_ICONASTERISK);
    return -1;
}

IMPLEMENT_DYNAMIC(CWizLocalPromptSize, CVxLxWizardPage)

BEGIN_MESSAGE_MAP(CWizLocalPromptSize, CVxLxWizardPage)
    ON_BN_CLICKED(VXLX_IDC_DELETE_FILES, &CWizLocalPromptSize::OnDeleteFiles)
END_MESSAGE_MAP()

CWizLocalPromptSize::CWizLocalPromptSize(CIronholdSession& session)
    : CVxLxWizardPage(session, VXLX_IDD_WIZ_LOCAL_PROMPT_SIZE, 16, 17,
                      u"IDD_WIZ_LOCAL_PROMPT_SIZE") {}

BOOL CWizLocalPromptSize::OnSetActive() {
    if (!local_mode() || session_.drive_state != VXLX_DRIVE_TOO_FULL) return FALSE;
    show_free_space();
    // The captions name the drive, so they are set on each activation; another drive may have been
    // chosen since the last one.
    set_item_text(VXLX_IDC_REFORMAT, drive_text(VXLX_IDS_REFORMAT_MEDIA, session_.drive_letter));
    ::CheckDlgButton(m_hWnd, VXLX_IDC_REFORMAT, BST_UNCHECKED);
    set_item_text(VXLX_IDC_DELETE_FILES, drive_text(VXLX_IDS_DELETE_FILES, session_.drive_letter));
    set_buttons(PSWIZB_BACK | PSWIZB_NEXT);
    return CVxLxWizardPage::OnSetActive();
}

void CWizLocalPromptSize::show_free_space() {
    // Whole KBytes, rounded down: 1,000,000 free bytes are shown as 976.
    set_item_text(VXLX_IDC_PROMPT_TEXT,
                  win32::format_wide(VXLX_console_string(VXLX_IDS_MEDIA_TOO_FULL).c_str(),
                                     char(session_.drive_letter), kSpaceRequiredKb,
                                     int(session_.free_bytes / 1024)));
}

void CWizLocalPromptSize::OnDeleteFiles() {
    // Explorer opens on the drive's root and the user deletes files there. Nothing is checked on
    // return; the drive is looked at again only on Next.
    const WCHAR root[] = {session_.drive_letter, u':', u'\\', 0};
    ShellExecuteW(m_hWnd, u"explore", root, nullptr, nullptr, SW_SHOWNORMAL);
}

LRESULT CWizLocalPromptSize::OnWizardNext() {
    // Tested before the drive is looked at again, because a refresh would bring back the real
    // state. The format page comes after this one in the sheet and accepts NOT_FAT, so the forced
    // state leads there.
    if (::IsDlgButtonChecked(m_hWnd, VXLX_IDC_REFORMAT) == BST_CHECKED) {
        session_.drive_state = VXLX_DRIVE_NOT_FAT;
        return 0;
    }
    if (refresh_drive_state() != VXLX_DRIVE_TOO_FULL) return 0;
    // The text is made anew from the session after the refresh, so files deleted in the meantime
    // show in the figure even when the room is still too small.
    show_free_space();
    MessageBeep(MB_ICONASTERISK);
    return -1;
}
