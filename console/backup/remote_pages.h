#pragma once
// The online recovery service's pages of the recovery wizard, as far as the
// local backup meets them: each shows itself only in an online mode (and
// the password and activation pages only while their account needs them),
// so a local backup passes over them. Their fields and exchanges with the
// service belong to the online wizard.

#include "backup/wizard_page.h"
#include "online/remote_start_page.h"
#include "online/remote_user_info_page.h"

class CWizRemotePwdInfo : public CVxLxWizardPage {
    DECLARE_DYNAMIC(CWizRemotePwdInfo)
public:
    explicit CWizRemotePwdInfo(CIronholdSession& session);

protected:
    // A new account only.
    BOOL OnSetActive() override;
};

class CWizRemoteActivate : public CVxLxWizardPage {
    DECLARE_DYNAMIC(CWizRemoteActivate)
public:
    explicit CWizRemoteActivate(CIronholdSession& session);

protected:
    // An account not activated yet.
    BOOL OnSetActive() override;
};

class CWizRemoteFinish : public CVxLxWizardPage {
    DECLARE_DYNAMIC(CWizRemoteFinish)
public:
    explicit CWizRemoteFinish(CIronholdSession& session);

protected:
    BOOL OnSetActive() override;
    BOOL OnWizardFinish() override { return TRUE; }
};
