#pragma once
// CPropertyPage and CPropertySheet: pages of the module's current resources
// in a modal sheet or wizard (ui/property_sheets.h). The sheet object is
// bound to its window before any page is made (so a page's GetParent() is
// the sheet object) until the window's WM_NCDESTROY; a page object is bound
// from its window's WM_INITDIALOG, on its first activation, to its
// WM_NCDESTROY when the sheet ends. The objects outlive their windows.

#include <string>
#include <vector>

#include "mfc/controls.h"
#include "mfc/dialog.h"
#include "ui/property_sheets.h"

class CPropertySheet;

class CPropertyPage : public CDialog {
    DECLARE_DYNAMIC(CPropertyPage)
public:
    CPropertyPage();
    // The template and the strings of the module's current resources (0:
    // none): the tab's title and, in a Wizard97 sheet, the header's title
    // and subtitle.
    explicit CPropertyPage(UINT template_id, UINT caption_id = 0, UINT header_title_id = 0,
                           UINT header_subtitle_id = 0);

    // The page's description; the sheet copies it when it runs.
    PROPSHEETPAGEW m_psp{};

    // The notifications. OnSetActive: UpdateData(FALSE) after the first
    // time, TRUE (FALSE skips the page in the direction of travel).
    // OnKillActive: UpdateData(TRUE) (FALSE keeps the page). OnWizardNext /
    // OnWizardBack: 0 moves on, -1 stays, a template id jumps. OnWizardFinish:
    // TRUE ends the wizard. OnApply: OnOK, TRUE. OnReset: OnCancel.
    // OnQueryCancel: TRUE lets the sheet close.
    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    virtual LRESULT OnWizardNext();
    virtual LRESULT OnWizardBack();
    virtual BOOL OnWizardFinish();
    virtual BOOL OnApply();
    virtual void OnReset();
    virtual BOOL OnQueryCancel();
    // A page never ends a dialog of its own: both do nothing.
    void OnOK() override;
    void OnCancel() override;

    // The sheet's dialog keys serve the page (its modal loop runs them).
    BOOL PreTranslateMessage(MSG* msg) override;

protected:
    BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) override;

private:
    static INT_PTR page_procedure(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
    bool first_set_active_ = true;
};

class CPropertySheet : public CWnd {
    DECLARE_DYNAMIC(CPropertySheet)
public:
    CPropertySheet();
    // The caption is a string of the module's current resources, or a text.
    explicit CPropertySheet(UINT caption_id, CWnd* parent = nullptr, UINT select_page = 0);
    explicit CPropertySheet(LPCWSTR caption, CWnd* parent = nullptr, UINT select_page = 0);

    // The sheet's header: flags (PSH_WIZARD97, PSH_HEADER, PSH_HASHELP, ...)
    // and the header bitmap (pszbmHeader) are the caller's; the pages, the
    // parent and the callback are filled in by DoModal.
    PROPSHEETHEADERW m_psh{};

    // Pages join before DoModal; the sheet does not own them.
    void AddPage(CPropertyPage* page);
    int GetPageCount() const;
    CPropertyPage* GetPage(int index) const;
    int GetPageIndex(const CPropertyPage* page) const;
    // While running: the active page; before: the start page.
    int GetActiveIndex() const;
    CPropertyPage* GetActivePage() const;
    // While running: PSM_SETCURSEL (FALSE when the index is past the last
    // page or no page accepted); before: the start page.
    BOOL SetActivePage(int index);
    BOOL SetActivePage(CPropertyPage* page);

    void SetWizardMode();
    // Posts PSM_SETWIZBUTTONS: the buttons change once the queue runs.
    void SetWizardButtons(DWORD flags);
    // The sheet's tab control (hidden in a wizard), bound to an object of
    // the sheet's on first use; null before it runs.
    CTabCtrl* GetTabControl() const;
    void EndDialog(int result);

    // Runs the sheet modally: IDOK, IDCANCEL, ID_WIZFINISH, EndDialog's
    // value, or -1 when it could not be made.
    virtual INT_PTR DoModal();

protected:
    // Once the sheet window is bound and before any page is made; the base
    // activates the start page. TRUE.
    virtual BOOL OnInitDialog();

    CWnd* m_pParentWnd = nullptr;
    std::vector<CPropertyPage*> m_pages;

private:
    static int sheet_callback(HWND sheet, UINT moment, LPARAM lparam);
    void construct(CWnd* parent, UINT select_page);
    std::u16string caption_;
    mutable CTabCtrl tab_;
};
