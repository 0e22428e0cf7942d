#pragma once
// VXLX_status_page: what the About, Encryption and Backup pages share. The
// page and its statics are painted with a brush of the host's background
// colour; help opens the page's topic by WM_HELP and PSN_HELP; PSN_SETACTIVE
// asks OnSetActive (both only from the page's own sheet); the window is listed with the crypt status monitor from
// follow_crypt_status() to WM_DESTROY, and each status message it then gets
// goes to on_status_message().

#include "mfc/gdi.h"
#include "page_factory.h"

class VXLX_status_page : public VXLX_console_page {
protected:
    VXLX_status_page(UINT kind, const VXLX_page_context& context, const WCHAR* help_topic);

    // From OnInitDialog: the brush of the host's current background colour.
    void make_background_brush();
    // From OnInitDialog: the status message registered and the window listed
    // with the monitor (when the context has one).
    void follow_crypt_status();

    virtual BOOL OnSetActive() = 0;
    virtual void on_status_message() = 0;

    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
    BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) override;
    HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT control_type);
    BOOL OnHelpInfo(HELPINFO* help);
    void OnDestroy();

    DECLARE_MESSAGE_MAP()

    VXLX_page_context context_;

private:
    const WCHAR* help_topic_;
    CBrush brush_;
    UINT status_message_ = 0;
};

// The string of an activation state as the About and Encryption pages show
// it: 0 inactive, 1 activating, 2 active, 3 deactivating, anything else
// unknown (VXLX_IDS_STATE_UNKNOWN).
inline constexpr UINT VXLX_IDS_STATE_UNKNOWN = 3112;
UINT VXLX_activation_state_text(DWORD state);
