// The device page of the local backup.

#include "backup/local_disk_page.h"

#include "backup/backup_ids.h"
#include "drive_lists.h"
#include "ui/common_controls.h"
#include "ui/device_change.h"
#include "util/trace_scope.h"

// Lists the removable drives, lets at most one be checked, and hands its letter to the session on
// Next. Activation, the refresh button and drive arrivals or removals end in rebuild, which takes
// selection_ from the list; a user's click reaches it through OnItemChanged. Both paths raise
// filling_ while they change checks themselves, because those changes come back as
// LVN_ITEMCHANGED.
IMPLEMENT_DYNAMIC(CWizLocalDisk, CVxLxWizardPage)

BEGIN_MESSAGE_MAP(CWizLocalDisk, CVxLxWizardPage)
    ON_BN_CLICKED(VXLX_IDC_REFRESH_DRIVES, &CWizLocalDisk::OnRefresh)
    ON_NOTIFY(LVN_ITEMCHANGED, VXLX_IDC_DEVICE_LIST, &CWizLocalDisk::OnItemChanged)
    ON_MESSAGE(WM_DEVICECHANGE, &CWizLocalDisk::OnDeviceChange)
END_MESSAGE_MAP()

CWizLocalDisk::CWizLocalDisk(CIronholdSession& session)
    : CVxLxWizardPage(session, VXLX_IDD_WIZ_LOCAL_DISK, 2, 3, u"IDD_WIZ_LOCAL_DISK") {}

BOOL CWizLocalDisk::OnInitDialog() {
    const BOOL result = CVxLxWizardPage::OnInitDialog();
    list_.SubclassDlgItem(VXLX_IDC_DEVICE_LIST, this);
    return result;
}

BOOL CWizLocalDisk::OnSetActive() {
    if (!local_mode()) return FALSE;
    // A letter stored by an earlier Next is checked again when the user comes back; zero means
    // none is stored yet.
    rebuild(session_.drive_letter ? std::u16string(1, session_.drive_letter) : std::u16string());
    return CVxLxWizardPage::OnSetActive();
}

void CWizLocalDisk::rebuild(const std::u16string& keep) {
    VXLX_trace_scope scope("CWizLocalDisk::rebuild");
    filling_ = true;
    if (session_.owner) VXLX_fill_removable_list(list_, *session_.owner);
    VXLX_check_letters(list_, keep);
    // Read back from the list, not copied from keep: if E was checked but is no longer listed, the
    // selection becomes empty and Next goes off.
    selection_ = VXLX_checked_letters(list_);
    filling_ = false;
    update_buttons();
}

void CWizLocalDisk::update_buttons() { set_buttons(selection_.size() == 1 ? PSWIZB_NEXT : 0); }

bool CWizLocalDisk::active() const {
    const CPropertySheet* shown_in = sheet();
    return shown_in && shown_in->GetActivePage() == this;
}

void CWizLocalDisk::OnItemChanged(NMHDR* header, LRESULT* result) {
    *result = 0;
    const auto* change = reinterpret_cast<const NMLISTVIEW*>(header);
    // Focus and highlight changes arrive here too, but only a changed state image is a check
    // change. Checking a box goes from 0x1000 to 0x2000, so the masked XOR is 0x3000, not 0.
    if (filling_ || !(change->uChanged & LVIF_STATE) ||
        ((change->uNewState ^ change->uOldState) & LVIS_STATEIMAGEMASK) == 0)
        return;
    const std::u16string checked = VXLX_checked_letters(list_);
    if (checked.size() > 1) {
        // The drive just checked is the one the selection did not hold.
        const std::size_t added = checked.find_first_not_of(selection_);
        // With E held and F just checked, "EF" has its first letter outside "E" at index 1, so F
        // replaces E.
        selection_ = added == std::u16string::npos ? selection_ : checked.substr(added, 1);
        filling_ = true;
        VXLX_check_letters(list_, selection_);
        filling_ = false;
    } else {
        selection_ = checked;
    }
    update_buttons();
}

void CWizLocalDisk::OnRefresh() { rebuild(selection_); }

LRESULT CWizLocalDisk::OnDeviceChange(WPARAM event, LPARAM) {
    // A page not on show rebuilds its list when it is activated again.
    if ((event == DBT_DEVICEARRIVAL || event == DBT_DEVICEREMOVECOMPLETE) && active())
        rebuild(selection_);
    return TRUE;
}

LRESULT CWizLocalDisk::OnWizardNext() {
    if (selection_.size() != 1) return -1;
    // refresh_drive_state takes no letter, so the session must hold it before the call.
    session_.drive_letter = selection_[0];
    refresh_drive_state();
    // Every state moves on: the page of the drive's state shows itself next.
    return 0;
}
