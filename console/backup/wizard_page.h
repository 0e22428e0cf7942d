#pragma once
// The base of the recovery wizard's pages: the wizard's session, a header
// title and subtitle from the string table, the page's help topic (F1 and
// the sheet's Help button), and the font of the page's own dialog template,
// which the page puts back on itself when it is made (a sheet shows its
// pages in its own font).

#include <string>

#include "mfc/gdi.h"
#include "mfc/property_sheet.h"
#include "online/ironhold_session.h"

class CVxLxWizardPage : public CPropertyPage {
    DECLARE_DYNAMIC(CVxLxWizardPage)
public:
    // `session` outlives the page; `help_topic` is a literal.
    CVxLxWizardPage(CIronholdSession& session, UINT template_id, UINT header_title,
                    UINT header_subtitle, const WCHAR* help_topic);

    const WCHAR* help_topic() const { return help_topic_; }

protected:
    BOOL OnInitDialog() override;

    // The session's mode shows the local pages (1 or 4) / the online ones
    // (2 or 4).
    bool local_mode() const;
    bool online_mode() const;
    // The wizard's buttons (PSWIZB_*), posted to the sheet.
    void set_buttons(DWORD buttons);
    void set_item_text(int id, const std::u16string& text);
    // The sheet this page is shown in (null before it runs).
    CPropertySheet* sheet() const;
    // The session's drive state, free bytes and media format text read
    // afresh for its drive letter; the new state.
    DWORD refresh_drive_state();

    void OnHelp();
    BOOL OnHelpInfo(HELPINFO* help);

    DECLARE_MESSAGE_MAP()

    CIronholdSession& session_;

private:
    const WCHAR* help_topic_;
    CFont template_font_;
};
