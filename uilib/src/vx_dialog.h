#pragma once
// CVxDialog: the base of the library's dialogs that may run under Winlogon.
// A run goes through the dispatch's WlxDialogBoxParam when a Winlogon
// dispatch is set (Winlogon may end it with 101 to 104, which is kept as
// the pending event), else through DialogBoxParamW; either way the template
// comes from the current resources and VxDialogProc binds the object.

#include "mfc/dialog.h"

class CVxDialog : public CDialog {
public:
    CVxDialog(UINT resource_id, CWnd* parent);

    // The owner (GetSafeOwner of the parent) is disabled for the run and
    // made active again after it; the application's modeless state is off
    // meanwhile. Returns the run's result (-1: the dialog was not made).
    INT_PTR DoModal() override;

    // Ends the modal run with `result`; derived dialogs end only through it.
    virtual void EndDialog(int result);

    INT_PTR modal_result() const { return modal_result_; }

protected:
    // IDOK and IDCANCEL to OnOK and OnCancel, everything else to CWnd.
    BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
    // Members to the controls; 0 (derived dialogs call it first).
    BOOL OnInitDialog() override;
    // Reads the controls, then ends with 1.
    void OnOK() override;
    // Ends with 2.
    void OnCancel() override;
    // The window goes back to its own procedure, unbound, before its default
    // destroy handling.
    void OnDestroy();

    static INT_PTR VxDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

    DECLARE_MESSAGE_MAP()

private:
    WORD resource_id_;
    CWnd* parent_;
    INT_PTR modal_result_ = 0;
    HWND shown_ = nullptr;  // the window of the current run
};
