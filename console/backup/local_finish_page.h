#pragma once
// CWizLocalFinish (11002): writes the recovery file to the chosen drive,
// with the writer's status lines on the page. Next (when the online pages
// follow) and Finish write alike; a failure is told in a box and takes the
// administrator back to the device page.

#include "backup/wizard_page.h"

class CWizLocalFinish : public CVxLxWizardPage {
    DECLARE_DYNAMIC(CWizLocalFinish)
public:
    explicit CWizLocalFinish(CIronholdSession& session);

protected:
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    BOOL OnWizardFinish() override;

private:
    // Writes the file and tells the outcome; true when it was written.
    bool save();
    void show_failure();

    DWORD last_error_ = 0;
};
