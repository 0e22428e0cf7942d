#pragma once
// CWizLocalDisk (11001): the removable device the recovery file goes to.
// One drive at most is checked; Next stores it in the session with its
// drive state and moves on, so that the prompt pages after it (which each
// show themselves only for their own state) take over a drive that cannot
// take the file yet.

#include <string>

#include "backup/wizard_page.h"
#include "mfc/controls.h"

class CWizLocalDisk : public CVxLxWizardPage {
    DECLARE_DYNAMIC(CWizLocalDisk)
public:
    explicit CWizLocalDisk(CIronholdSession& session);

    // The checked drive letters as the page holds them (at most one).
    const std::u16string& selection() const { return selection_; }

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    void OnRefresh();
    void OnItemChanged(NMHDR* header, LRESULT* result);
    LRESULT OnDeviceChange(WPARAM event, LPARAM);

    DECLARE_MESSAGE_MAP()

private:
    // Fills the list anew, checks `keep` where listed, and takes the checks
    // as the selection.
    void rebuild(const std::u16string& keep);
    void update_buttons();
    bool active() const;

    CListCtrl list_;
    std::u16string selection_;
    bool filling_ = false;  // the page's own check changes are no user's
};
