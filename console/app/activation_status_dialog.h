#pragma once
// The activation status dialog (3135): "Protection is now being activated"
// with four steps. The plug-in carries its template but shows it nowhere;
// what remains of it is its help topic and the release of the two fonts its
// texts would be drawn with.

#include "console_dialog.h"
#include "mfc/gdi.h"

class CActivationStatusDialog : public CVxLxKrdDialog {
public:
    explicit CActivationStatusDialog(CWnd* parent = nullptr);

    // The step label fonts, normal and bold, owned by the dialog.
    CFont step_font;
    CFont current_step_font;

protected:
    // Frees both fonts.
    void OnDestroy();

    DECLARE_MESSAGE_MAP()
};
