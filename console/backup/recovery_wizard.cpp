// The recovery backup wizard's object and its run.

#include "backup/recovery_wizard.h"

#include "backup/backup_ids.h"
#include "client_host.h"
#include "recovery_backup.h"
#include "util/trace_scope.h"

// Owns the session and the pages of the recovery backup, and runs them as one modal wizard. Each
// page gets the same session by reference, so the drive, keys and result flags pass from page to
// page through it. The request channel runs from construction to destruction, and a failed start
// is only traced. A call to run loads the session, builds a sheet from sheet_pages and shows it.
CRecoveryWizard::CRecoveryWizard(CVxLxKrdClientHost* host, DWORD mode)
    : session_(host, mode),
      disk_(session_),
      prompt_(session_),
      format_(session_),
      size_(session_),
      finish_(session_),
      remote_start_(session_),
      remote_user_info_(session_),
      remote_password_(session_),
      remote_activate_(session_),
      remote_finish_(session_) {
    VXLX_trace_scope scope("CRecoveryWizard::CRecoveryWizard");
    for (CVxLxWizardPage* page : sheet_pages()) page->m_psp.dwFlags |= PSP_HASHELP;
    if (!session_.channel().start()) scope.print("the request worker did not start");
}

// Stopped in the body, while the session and the pages still exist; members are destroyed only
// after it.
CRecoveryWizard::~CRecoveryWizard() { session_.channel().stop(); }

// The order is the path through the wizard. The finish page's step back of four counts on disk_ at
// index 0 and finish_ at 4, and size_ must precede format_ for its re-format choice.
std::array<CVxLxWizardPage*, 9> CRecoveryWizard::sheet_pages() {
    return {&disk_,         &prompt_,           &size_,           &format_,         &finish_,
            &remote_start_, &remote_user_info_, &remote_password_, &remote_activate_};
}

void CRecoveryWizard::add_pages(CPropertySheet& sheet) {
    // A second run would otherwise load into an object that still holds a bitmap.
    header_.DeleteObject();
    header_.LoadBitmap(VXLX_IDB_WIZARD_HEADER);
    for (CVxLxWizardPage* page : sheet_pages()) sheet.AddPage(page);
}

void CRecoveryWizard::set_machine_data(std::u16string_view guid, DWORD machine_id,
                                       VXLX_auth_data* machine_key,
                                       VXLX_auth_data* recovery_key) {
    session_.set_machine_data(guid, machine_id, machine_key, recovery_key);
}

DWORD CRecoveryWizard::run(HWND parent, DWORD& recovery_type, std::u16string_view guid,
                           DWORD machine_id, VXLX_auth_data& machine_key,
                           VXLX_auth_data& recovery_key) {
    VXLX_trace_scope scope("CRecoveryWizard::run");
    // The session gets the addresses of the caller's keys, which stay in use while the sheet is
    // shown.
    set_machine_data(guid, machine_id, &machine_key, &recovery_key);
    CPropertySheet sheet(VXLX_IDS_RECOVERY_WIZARD, CWnd::FromHandle(parent), 0);
    sheet.m_psh.dwFlags |= PSH_WIZARD97 | PSH_HEADER | PSH_HASHELP;
    sheet.m_psh.pszbmHeader = MAKEINTRESOURCEW(VXLX_IDB_WIZARD_HEADER);
    add_pages(sheet);
    sheet.SetWizardMode();
    // Leaving other than by Finish keeps recovery_type as the caller set it.
    if (sheet.DoModal() != ID_WIZFINISH) return VXLX_ERROR_USER_CANCELLED;
    recovery_type = session_.result_flags;
    return 0;
}
