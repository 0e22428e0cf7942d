#pragma once
// CVxLxKrdDialog: the base of the console's modal dialogs. The template
// comes from the plug-in's current resources (its language file first), and
// the Help button (IDHELP or ID_HELP) and F1 (WM_HELP) open the dialog's
// help topic, its IDD_ name, through vxlx_help.

#include "mfc/dialog.h"

// The Help button of a dialog template.
inline constexpr int VXLX_IDHELP = 9;

class CVxLxKrdDialog : public CDialog {
public:
    // `help_topic` is borrowed (a literal).
    CVxLxKrdDialog(UINT template_id, const WCHAR* help_topic, CWnd* parent = nullptr);

    const WCHAR* help_topic() const { return help_topic_; }

protected:
    void OnHelp();
    BOOL OnHelpInfo(HELPINFO* help);

    DECLARE_MESSAGE_MAP()

private:
    const WCHAR* help_topic_;
};

// The plug-in's module (the application's, else this module's): the one
// whose folder holds the help map and the error texts.
HINSTANCE VXLX_console_module_instance();

// vxlx_help for the plug-in's module; what every console dialog and page
// calls from its help handler.
void VXLX_open_help(HWND window, const WCHAR* topic);
