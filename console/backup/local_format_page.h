#pragma once
// CWizLocalPromptFormat (11010): a medium without a FAT file system (or one
// the administrator chose to re-format) is formatted here by the console's
// format worker, whose reports come back as posted messages. The wizard
// cannot be cancelled while the format runs; a failed format stays on the
// page with its code.

#include <optional>

#include "backup/wizard_page.h"
#include "format_progress_sink.h"
#include "format_worker.h"

class CWizLocalPromptFormat : public CVxLxWizardPage {
    DECLARE_DYNAMIC(CWizLocalPromptFormat)
public:
    explicit CWizLocalPromptFormat(CIronholdSession& session);

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    // State 3: every button held and the format begun (the page stays);
    // state 4 (formatted): on; else the page stays.
    LRESULT OnWizardNext() override;
    BOOL OnQueryCancel() override;
    LRESULT OnFormatStart(WPARAM, LPARAM);
    LRESULT OnFormatStarted(WPARAM, LPARAM);
    LRESULT OnFormatProgress(WPARAM percent, LPARAM);
    LRESULT OnFormatDone(WPARAM, LPARAM);
    LRESULT OnFormatError(WPARAM, LPARAM code);

    DECLARE_MESSAGE_MAP()

private:
    void show_failure(DWORD code);

    // Made with the window; the worker (declared after it) is joined first.
    std::optional<VXLX_window_format_sink> sink_;
    VXLX_format_worker worker_;
};
