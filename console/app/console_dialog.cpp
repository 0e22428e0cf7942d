// The console dialogs' base: help.

#include "console_dialog.h"

#include "console_app.h"
#include "console_help.h"
#include "ui/property_sheets.h"

// Routes both Help command ids and F1 to one handler, which opens the dialog's stored topic for
// the application's module.
BEGIN_MESSAGE_MAP(CVxLxKrdDialog, CDialog)
    ON_COMMAND(VXLX_IDHELP, &CVxLxKrdDialog::OnHelp)
    ON_COMMAND(ID_HELP, &CVxLxKrdDialog::OnHelp)
    ON_WM_HELPINFO()
END_MESSAGE_MAP()

CVxLxKrdDialog::CVxLxKrdDialog(UINT template_id, const WCHAR* help_topic, CWnd* parent)
    : CDialog(template_id, parent), help_topic_(help_topic) {}

void CVxLxKrdDialog::OnHelp() { VXLX_open_help(m_hWnd, help_topic_); }

BOOL CVxLxKrdDialog::OnHelpInfo(HELPINFO*) {
    OnHelp();
    // TRUE reports the help request as handled.
    return TRUE;
}

HINSTANCE VXLX_console_module_instance() {
    const CVxLxKrdApp* app = VXLX_console_app();
    // module_instance is virtual, so an application that overrides it also decides where help is
    // looked up.
    return app ? app->module_instance() : AfxGetInstanceHandle();
}

void VXLX_open_help(HWND window, const WCHAR* topic) {
    vxlx_help(VXLX_console_module_instance(), window, topic);
}
