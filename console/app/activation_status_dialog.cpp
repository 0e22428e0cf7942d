// The activation status dialog's two handlers.

#include "activation_status_dialog.h"

// Builds the dialog on its base class and, when the window is destroyed, frees both fonts before
// the base class's own handling.
BEGIN_MESSAGE_MAP(CActivationStatusDialog, CVxLxKrdDialog)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CActivationStatusDialog::CActivationStatusDialog(CWnd* parent)
    : CVxLxKrdDialog(3135, u"IDD_ACTIVATION_STATUS", parent) {}

void CActivationStatusDialog::OnDestroy() {
    step_font.DeleteObject();
    current_step_font.DeleteObject();
    CVxLxKrdDialog::OnDestroy();
}
