#pragma once
// The local backup's two prompts for a drive that cannot take the recovery
// file yet: CWizLocalPrompt (11009) while the drive has no medium, and
// CWizLocalPromptSize (11011) while its FAT volume is too full. Each shows
// itself only for its own drive state and, on Next, looks at the drive
// again: the same state beeps and keeps the page.

#include "backup/wizard_page.h"

class CWizLocalPrompt : public CVxLxWizardPage {
    DECLARE_DYNAMIC(CWizLocalPrompt)
public:
    explicit CWizLocalPrompt(CIronholdSession& session);

protected:
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
};

class CWizLocalPromptSize : public CVxLxWizardPage {
    DECLARE_DYNAMIC(CWizLocalPromptSize)
public:
    explicit CWizLocalPromptSize(CIronholdSession& session);

protected:
    BOOL OnSetActive() override;
    // Checked "Re-format": on to the format page; else the drive again.
    LRESULT OnWizardNext() override;
    void OnDeleteFiles();

    DECLARE_MESSAGE_MAP()

private:
    void show_free_space();
};
