#pragma once
// The application object of a module, its message boxes, the wait cursor and
// the start of OLE. A module has at most one CWinApp (a static object); it
// does nothing when constructed: the module calls InitInstance when it
// starts and ExitInstance when it ends.

#include <string>

#include "mfc/cmd_target.h"
#include "mfc/module_state.h"
#include "ui/windows.h"

// The string id of the application title in a module's resources.
inline constexpr UINT AFX_IDS_APP_TITLE = 0xE000;

class CWinApp : public CCmdTarget {
    DECLARE_DYNAMIC(CWinApp)
public:
    // `app_name` (copied; null: the title comes from the resources when
    // InitInstance runs). Becomes the module's application object.
    explicit CWinApp(LPCWSTR app_name = nullptr);
    ~CWinApp() override;

    // The title: the name given, else string AFX_IDS_APP_TITLE of the
    // resources, else the module's file name without folder and extension.
    // Null until InitInstance when no name was given.
    LPCWSTR m_pszAppName = nullptr;

    // Sets the title. Derived classes run it first; FALSE fails the module.
    virtual BOOL InitInstance();
    // Balances AfxOleInit; returns the exit code (0).
    virtual int ExitInstance();
    // Modeless windows are switched off while a modal dialog or box of the
    // module runs (counted: each FALSE needs its TRUE).
    virtual void EnableModeless(BOOL enable);
    // Called inside the catch block of an exception that a message handler
    // (or PreTranslateMessage) of this module let out, with that message;
    // answers the message's result. The framework knows no error codes of
    // its own: the default lets the exception go on, and an application
    // whose handlers throw its error codes handles them here.
    virtual LRESULT ProcessWndProcException(const MSG* msg);
    BOOL IsModelessEnabled() const { return modeless_off_ == 0; }

    // The module's message boxes (AfxMessageBox): no owner window but the
    // safe owner, the title as caption, MB_ICONEXCLAMATION added to MB_OK,
    // MB_OKCANCEL, MB_YESNOCANCEL and MB_YESNO boxes that name no icon.
    virtual int DoMessageBox(LPCWSTR prompt, UINT type, UINT help_id);

    DECLARE_MESSAGE_MAP()

private:
    std::u16string title_;
    int modeless_off_ = 0;
};

// A box with the application's rules (CWinApp::DoMessageBox); without an
// application object, the same rules with no caption. `help_id` is kept for
// the callers' shape (no help is shown).
int AfxMessageBox(LPCWSTR text, UINT type = 0, UINT help_id = 0);
// The text is string `prompt_id` of the current resources (an empty text
// when it is missing).
int AfxMessageBox(UINT prompt_id, UINT type = 0, UINT help_id = static_cast<UINT>(-1));

namespace mfc {
// The type a box of the application's rules shows: MB_ICONEXCLAMATION added
// to MB_OK, MB_OKCANCEL, MB_YESNOCANCEL and MB_YESNO boxes that name no icon.
UINT with_default_icon(UINT type);
}  // namespace mfc

// Joins the calling thread to a single-threaded COM apartment (FALSE when
// it is in the other model); the application's ExitInstance leaves it.
BOOL AfxOleInit();

// The wait cursor for the object's life; the cursor shown before comes back.
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

private:
    HCURSOR previous_;
};
