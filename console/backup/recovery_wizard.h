#pragma once
// CRecoveryWizard: the recovery backup wizard, made on the caller's stack
// for one run. Its session carries the local pages' choices and the online
// service's exchanges; the service's request worker runs from construction
// to destruction (idle in a local backup). The local pages write the
// recovery file to a removable medium; the online pages follow them only
// in the online modes.

#include <array>
#include <string_view>

#include "backup/local_disk_page.h"
#include "backup/local_finish_page.h"
#include "backup/local_format_page.h"
#include "backup/local_prompt_pages.h"
#include "backup/remote_pages.h"
#include "mfc/gdi.h"
#include "online/ironhold_session.h"

class CVxLxKrdClientHost;
class VXLX_auth_data;

class CRecoveryWizard {
public:
    // `host` (borrowed, may be null) describes errors and reports the
    // device list's failures; `mode` is the session's mode flags
    // (CIronholdSession::mode_*).
    CRecoveryWizard(CVxLxKrdClientHost* host, DWORD mode);
    // Stops the request worker, then the pages and the session go.
    virtual ~CRecoveryWizard();
    CRecoveryWizard(const CRecoveryWizard&) = delete;
    CRecoveryWizard& operator=(const CRecoveryWizard&) = delete;

    // The header bitmap, and the pages in the sheet's order (the online
    // finish page is never added).
    virtual void add_pages(CPropertySheet& sheet);
    // The records are borrowed for the run.
    virtual void set_machine_data(std::u16string_view guid, DWORD machine_id,
                                  VXLX_auth_data* machine_key, VXLX_auth_data* recovery_key);
    // Runs the wizard under `parent`: 0 with the session's result flags in
    // `recovery_type` when it ended with Finish, else 0xE0000000 (and
    // `recovery_type` untouched).
    virtual DWORD run(HWND parent, DWORD& recovery_type, std::u16string_view guid,
                      DWORD machine_id, VXLX_auth_data& machine_key,
                      VXLX_auth_data& recovery_key);

    CIronholdSession& session() { return session_; }

private:
    // The pages the sheet shows, in its order.
    std::array<CVxLxWizardPage*, 9> sheet_pages();

    CIronholdSession session_;
    CBitmap header_;
    // In construction order.
    CWizLocalDisk disk_;
    CWizLocalPrompt prompt_;
    CWizLocalPromptFormat format_;
    CWizLocalPromptSize size_;
    CWizLocalFinish finish_;
    CWizRemoteStart remote_start_;
    CWizRemoteUserInfo remote_user_info_;
    CWizRemotePwdInfo remote_password_;
    CWizRemoteActivate remote_activate_;
    CWizRemoteFinish remote_finish_;
};
