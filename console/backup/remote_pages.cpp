// The online pages' activation rules.

#include "backup/remote_pages.h"

#include "backup/backup_ids.h"

// Decides, each time the sheet is about to activate one of these online pages, whether it appears:
// a FALSE from OnSetActive makes the sheet pass over it, otherwise the base page's activation
// answers. The session is read at that moment, so what it holds then counts, not what it held at
// construction.
IMPLEMENT_DYNAMIC(CWizRemotePwdInfo, CVxLxWizardPage)
IMPLEMENT_DYNAMIC(CWizRemoteActivate, CVxLxWizardPage)
IMPLEMENT_DYNAMIC(CWizRemoteFinish, CVxLxWizardPage)

CWizRemotePwdInfo::CWizRemotePwdInfo(CIronholdSession& session)
    : CVxLxWizardPage(session, VXLX_IDD_WIZ_REM_PWD_INFO, 4996, 9, u"IDD_WIZ_REM_PWD_INFO") {}

BOOL CWizRemotePwdInfo::OnSetActive() {
    return online_mode() && session_.new_account == 1 ? CVxLxWizardPage::OnSetActive() : FALSE;
}

CWizRemoteActivate::CWizRemoteActivate(CIronholdSession& session)
    : CVxLxWizardPage(session, VXLX_IDD_WIZ_REMOTE_ACTIVATE, 53, 54, u"IDD_WIZ_REMOTE_ACTIVATE") {}

BOOL CWizRemoteActivate::OnSetActive() {
    // Any value but 1 counts as not yet activated.
    return online_mode() && session_.account_activated != 1 ? CVxLxWizardPage::OnSetActive()
                                                            : FALSE;
}

CWizRemoteFinish::CWizRemoteFinish(CIronholdSession& session)
    : CVxLxWizardPage(session, VXLX_IDD_WIZ_REM_FINISH, 4996, 9, u"IDD_WIZ_REM_FINISH") {}

BOOL CWizRemoteFinish::OnSetActive() {
    if (!online_mode()) return FALSE;
    set_buttons(PSWIZB_BACK | PSWIZB_FINISH);
    return CVxLxWizardPage::OnSetActive();
}
