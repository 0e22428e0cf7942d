#pragma once
// CDialog: a dialog from a template of the module's current resources (by
// id or name) or from an in-memory template, modal (DoModal) or modeless
// (Create). The dialog object is bound to its window from WM_INITDIALOG on
// (subclassed: its message map sees every later message) until the window's
// WM_NCDESTROY; the object outlives the window.

#include "mfc/wnd.h"
#include "ui/dialogs.h"

class CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)
public:
    CDialog() = default;
    explicit CDialog(UINT template_id, CWnd* parent = nullptr);
    explicit CDialog(LPCWSTR template_name, CWnd* parent = nullptr);

    // For DoModal with an in-memory template (borrowed: it must outlive the
    // run).
    BOOL InitModalIndirect(LPCDLGTEMPLATEW dialog_template, CWnd* parent = nullptr);

    // Runs the dialog modally with the owner GetSafeOwner gives for the
    // parent (disabled meanwhile when it was enabled, as is the top-level
    // window above it) and the application's modeless state off. Returns
    // EndDialog's result, -1 when the dialog could not be made.
    virtual INT_PTR DoModal();

    // Modeless: the window, or FALSE when it could not be made.
    BOOL Create(UINT template_id, CWnd* parent = nullptr);
    BOOL Create(LPCWSTR template_name, CWnd* parent = nullptr);
    BOOL CreateIndirect(LPCDLGTEMPLATEW dialog_template, CWnd* parent = nullptr);

    // Ends a modal run with `result` (a modeless dialog is hidden).
    void EndDialog(int result);

    // The focus to a control (an edit's text selected); the next or previous
    // tab stop after the focused control.
    void GotoDlgCtrl(CWnd* control);
    void NextDlgCtrl() const;
    void PrevDlgCtrl() const;

    // Keys for the dialog or its controls go through the dialog keys.
    BOOL PreTranslateMessage(MSG* msg) override;

protected:
    // Members → controls (UpdateData(FALSE)); TRUE gives the first tab stop
    // the focus.
    virtual BOOL OnInitDialog();
    // UpdateData(TRUE), and IDOK when it succeeded.
    virtual void OnOK();
    virtual void OnCancel();

    LPCWSTR m_lpszTemplateName = nullptr;  // a name, or MAKEINTRESOURCE of the id
    LPCDLGTEMPLATEW m_lpDialogTemplate = nullptr;
    CWnd* m_pParentWnd = nullptr;
    UINT m_nIDHelp = 0;

    // The dialog procedure every run of a CDialog gets (derived classes that
    // run their dialogs themselves hand it on): binds the object that came
    // as WM_INITDIALOG's lParam and answers its OnInitDialog; every other
    // message 0.
    static INT_PTR dialog_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

    DECLARE_MESSAGE_MAP()

private:
    BOOL create_modeless(HWND owner);
};
