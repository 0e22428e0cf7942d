// The recovery wizard pages' shared behaviour.

#include "backup/wizard_page.h"

#include "console_dialog.h"
#include "drive_state.h"
#include "template_font.h"

// Gives the wizard's pages their common services over one borrowed session: which pages its mode
// shows, drive figures read afresh into it, and button and help requests passed on. A page finds
// its sheet through its parent window, so button changes take effect only while it has one.
IMPLEMENT_DYNAMIC(CVxLxWizardPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CVxLxWizardPage, CPropertyPage)
    ON_COMMAND(ID_HELP, &CVxLxWizardPage::OnHelp)
    ON_WM_HELPINFO()
END_MESSAGE_MAP()

CVxLxWizardPage::CVxLxWizardPage(CIronholdSession& session, UINT template_id, UINT header_title,
                                 UINT header_subtitle, const WCHAR* help_topic)
    : CPropertyPage(template_id, 0, header_title, header_subtitle),
      session_(session),
      help_topic_(help_topic) {}

BOOL CVxLxWizardPage::OnInitDialog() {
    const BOOL result = CPropertyPage::OnInitDialog();
    VXLX_apply_template_font(*this, template_font_);
    return result;
}

bool CVxLxWizardPage::local_mode() const {
    // One shared bit is enough: mode 4 passes this test and online_mode's, while mode 1 passes
    // only this one.
    return (session_.mode &
            (CIronholdSession::mode_local | CIronholdSession::mode_local_then_online)) != 0;
}

bool CVxLxWizardPage::online_mode() const {
    return (session_.mode &
            (CIronholdSession::mode_online | CIronholdSession::mode_local_then_online)) != 0;
}

void CVxLxWizardPage::set_buttons(DWORD buttons) {
    if (CPropertySheet* shown_in = sheet()) shown_in->SetWizardButtons(buttons);
}

void CVxLxWizardPage::set_item_text(int id, const std::u16string& text) {
    ::SetDlgItemTextW(m_hWnd, id, text.c_str());
}

CPropertySheet* CVxLxWizardPage::sheet() const {
    CWnd* parent = GetParent();
    // The runtime class check is what makes the static_cast valid; a parent of another kind gives
    // null, and set_buttons then does nothing.
    return parent && parent->IsKindOf(RUNTIME_CLASS(CPropertySheet))
               ? static_cast<CPropertySheet*>(parent)
               : nullptr;
}

DWORD CVxLxWizardPage::refresh_drive_state() {
    VXLX_backup_drive_state state = VXLX_refresh_drive_state(session_.drive_letter);
    session_.drive_state = state.state;
    session_.free_bytes = state.free_bytes;
    session_.media_format = std::move(state.media_format);
    return session_.drive_state;
}

void CVxLxWizardPage::OnHelp() { VXLX_open_help(m_hWnd, help_topic_); }

BOOL CVxLxWizardPage::OnHelpInfo(HELPINFO*) {
    OnHelp();
    // TRUE marks the F1 request as handled, so it goes no further.
    return TRUE;
}
