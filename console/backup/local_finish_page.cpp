// The last local page: the recovery file written.

#include "backup/local_finish_page.h"

#include <algorithm>

#include "backup/backup_ids.h"
#include "console_strings.h"
#include "manager/client_manager.h"
#include "mfc/app.h"
#include "recovery_backup.h"
#include "vxlx/recovery_file.h"
#include "ui/message_box.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/time.h"

namespace {

// Writes the recovery file from either Next or Finish through save, and turns the outcome into a
// box and a page move. Each activation clears last_error_, and save writes only while it is 0, so
// a failed write is tried again only once the page has been activated anew. The writer reports
// through StatusLineSink, which puts its texts on the page.
constexpr DWORD kDescriptionChars = 1024;
// Each status line stays this long, so it can be read.
constexpr DWORD kStatusPauseMs = 100;
// From the finish page back to the device page.
constexpr int kPagesBackToDisk = 4;

class StatusLineSink final : public VXLX_recovery_progress_sink {
public:
    explicit StatusLineSink(HWND page) : page_(page) {}
    void show_progress(UINT string_id) override {
        ::SetDlgItemTextW(page_, VXLX_IDC_WIZ_STATUS_TEXT, VXLX_console_string(string_id).c_str());
        // The pause blocks the calling thread, so ten status lines add about a second to the
        // write.
        Sleep(kStatusPauseMs);
    }

private:
    HWND page_;
};

}  // namespace

IMPLEMENT_DYNAMIC(CWizLocalFinish, CVxLxWizardPage)

CWizLocalFinish::CWizLocalFinish(CIronholdSession& session)
    : CVxLxWizardPage(session, VXLX_IDD_WIZ_LOCAL_FINISH, 4, 5, u"IDD_WIZ_LOCAL_FINISH") {}

BOOL CWizLocalFinish::OnSetActive() {
    if (!local_mode()) return FALSE;
    last_error_ = 0;
    const bool online_follows = session_.mode & CIronholdSession::mode_local_then_online;
    set_buttons(PSWIZB_BACK | (online_follows ? PSWIZB_NEXT : PSWIZB_FINISH));
    set_item_text(VXLX_IDC_WIZ_STATUS_TEXT, u"");
    return CVxLxWizardPage::OnSetActive();
}

// On failure save has already chosen the page to show, so -1 keeps the sheet from making a move of
// its own.
LRESULT CWizLocalFinish::OnWizardNext() { return save() ? 0 : -1; }

BOOL CWizLocalFinish::OnWizardFinish() { return save() ? TRUE : FALSE; }

bool CWizLocalFinish::save() {
    VXLX_trace_scope scope("CWizLocalFinish::save");
    CWaitCursor wait;
    if (last_error_ == 0) {
        // A throw inside comes out as a code in last_error_, so a missing key and a failed write
        // both reach show_failure.
        last_error_ = VXLX_run_boundary([&] {
            if (!session_.machine_key || !session_.recovery_key)
                VXLX_throw(VXLX_ERROR_DISK_KEY_EMPTY);
            StatusLineSink sink(m_hWnd);
            write_recovery_file(session_.drive_letter, *session_.machine_key,
                                *session_.recovery_key, sink);
        });
    }
    if (last_error_ == 0) {
        // ORed in, so that flags already set stay; CRecoveryWizard::run passes them all to its
        // caller.
        session_.result_flags |= CIronholdSession::result_file_written;
        AfxMessageBox(VXLX_IDS_WRITE_SUCCEEDED, MB_OK | MB_ICONINFORMATION);
        return true;
    }
    show_failure();
    // From index 4 this gives 0, the device page; max keeps a smaller index from going negative.
    if (CPropertySheet* shown_in = sheet())
        shown_in->SetActivePage(std::max(0, shown_in->GetActiveIndex() - kPagesBackToDisk));
    return false;
}

void CWizLocalFinish::show_failure() {
    switch (last_error_) {
    case VXLX_ERROR_USER_CANCELLED:
        AfxMessageBox(VXLX_IDS_EARLIER_FILE_KEPT, MB_OK | MB_ICONERROR);
        return;
    case VXLX_ERROR_RECOVERY_FILE:
        AfxMessageBox(VXLX_IDS_WRITE_FAILED, MB_OK | MB_ICONERROR);
        return;
    default: {
        // Zeroed first, so the box gets a terminated string even when there is no owner to fill
        // it.
        WCHAR description[kDescriptionChars] = {};
        if (session_.owner)
            session_.owner->get_error_description(last_error_, description, kDescriptionChars);
        AfxMessageBox(description, MB_OK | MB_ICONERROR);
        return;
    }
    }
}
