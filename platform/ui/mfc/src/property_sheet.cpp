// CPropertyPage and CPropertySheet over the platform's sheets: the page's
// notifications to its virtual members, the sheet bound through the sheet
// callback, and the modal run.

#include "mfc/property_sheet.h"

#include <algorithm>

#include "boundary.h"
#include "mfc/module_state.h"
#include "modal_run.h"

namespace {

// The sheet DoModal is making on this thread, bound by the sheet callback.
thread_local CPropertySheet* sheet_in_creation = nullptr;

}  // namespace

// Binds page and sheet objects to the windows that the system's property sheet creates. DoModal
// copies the pages' structures and calls PropertySheetW; the sheet callback then subclasses the
// sheet through sheet_in_creation, and page_procedure subclasses a page found through its lParam.
// After that, the sheet's notifications reach OnNotify, which turns the virtual members' answers
// into the codes the sheet expects. The active page calls use the header's start page while there
// is no window and messages once there is one.
IMPLEMENT_DYNAMIC(CPropertyPage, CDialog)
IMPLEMENT_DYNAMIC(CPropertySheet, CWnd)

CPropertyPage::CPropertyPage() {
    m_psp.dwSize = sizeof(m_psp);
    m_psp.hInstance = AfxGetResourceHandle();
    m_psp.pfnDlgProc = &page_procedure;
    // Read back in page_procedure, so the page object must stay at this address until the sheet
    // has closed.
    m_psp.lParam = reinterpret_cast<LPARAM>(this);
}

CPropertyPage::CPropertyPage(UINT template_id, UINT caption_id, UINT header_title_id,
                             UINT header_subtitle_id)
    : CPropertyPage() {
    m_nIDHelp = template_id;
    m_psp.pszTemplate = MAKEINTRESOURCEW(static_cast<WORD>(template_id));
    // The sheet ignores a title field unless its flag is set, so an id of 0 leaves both alone.
    if (caption_id) {
        m_psp.dwFlags |= PSP_USETITLE;
        m_psp.pszTitle = MAKEINTRESOURCEW(static_cast<WORD>(caption_id));
    }
    if (header_title_id) {
        m_psp.dwFlags |= PSP_USEHEADERTITLE;
        m_psp.pszHeaderTitle = MAKEINTRESOURCEW(static_cast<WORD>(header_title_id));
    }
    if (header_subtitle_id) {
        m_psp.dwFlags |= PSP_USEHEADERSUBTITLE;
        m_psp.pszHeaderSubTitle = MAKEINTRESOURCEW(static_cast<WORD>(header_subtitle_id));
    }
}

INT_PTR CPropertyPage::page_procedure(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    // Only the first message matters here. Once the window is subclassed, the object sees messages
    // before this procedure does, and FALSE leaves the rest to the dialog manager.
    if (message != WM_INITDIALOG || !lparam) return FALSE;
    auto* object =
        reinterpret_cast<CPropertyPage*>(reinterpret_cast<const PROPSHEETPAGEW*>(lparam)->lParam);
    if (!object || !object->SubclassWindow(page)) return FALSE;
    return mfc::detail::run_message(page, message, wparam, lparam,
                                    [object] { return LRESULT{object->OnInitDialog()}; });
}

BOOL CPropertyPage::OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) {
    const auto* header = reinterpret_cast<const NMHDR*>(lparam);
    // Only the sheet's own notifications are translated below; those from the page's controls take
    // the normal dialog route.
    if (header->hwndFrom != ::GetParent(m_hWnd)) return CDialog::OnNotify(wparam, lparam, result);
    switch (header->code) {
    case PSN_SETACTIVE: *result = OnSetActive() ? 0 : -1; return TRUE;
    // Nonzero tells the sheet to stay on the page, the reverse of OnKillActive's answer, hence the
    // negation. Finish and cancel are turned round in the same way.
    case PSN_KILLACTIVE: *result = !OnKillActive(); return TRUE;
    // Passed on unchanged: 0 moves on, -1 stays, and another value names the page to go to.
    case PSN_WIZNEXT: *result = OnWizardNext(); return TRUE;
    case PSN_WIZBACK: *result = OnWizardBack(); return TRUE;
    case PSN_WIZFINISH: *result = !OnWizardFinish(); return TRUE;
    // The refusal code keeps the sheet open on this page.
    case PSN_APPLY: *result = OnApply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE; return TRUE;
    case PSN_RESET:
        OnReset();
        *result = 0;
        return TRUE;
    case PSN_QUERYCANCEL: *result = !OnQueryCancel(); return TRUE;
    case PSN_HELP:
        SendMessage(WM_COMMAND, ID_HELP);
        *result = 0;
        return TRUE;
    default: return CDialog::OnNotify(wparam, lparam, result);
    }
}

BOOL CPropertyPage::OnSetActive() {
    // The first activation belongs to the page's creation, so only later ones refresh the controls
    // from the members.
    if (first_set_active_)
        first_set_active_ = false;
    else
        UpdateData(FALSE);
    return TRUE;
}

// Reads the controls into the members. When that fails, the result keeps the user on the page.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }
LRESULT CPropertyPage::OnWizardNext() { return 0; }
LRESULT CPropertyPage::OnWizardBack() { return 0; }
BOOL CPropertyPage::OnWizardFinish() { return TRUE; }

BOOL CPropertyPage::OnApply() {
    OnOK();
    return TRUE;
}

void CPropertyPage::OnReset() { OnCancel(); }
BOOL CPropertyPage::OnQueryCancel() { return TRUE; }
// Empty in place of CDialog's version, which ends the dialog: a page must not close itself, as the
// sheet decides that.
void CPropertyPage::OnOK() {}
void CPropertyPage::OnCancel() {}

BOOL CPropertyPage::PreTranslateMessage(MSG* msg) { return CWnd::PreTranslateMessage(msg); }

CPropertySheet::CPropertySheet() { construct(nullptr, 0); }

CPropertySheet::CPropertySheet(UINT caption_id, CWnd* parent, UINT select_page) {
    construct(parent, select_page);
    m_psh.pszCaption = MAKEINTRESOURCEW(static_cast<WORD>(caption_id));
}

CPropertySheet::CPropertySheet(LPCWSTR caption, CWnd* parent, UINT select_page)
    : caption_(caption ? caption : u"") {
    construct(parent, select_page);
    // Points into the object's own copy, so the caller's string need not outlive the constructor.
    m_psh.pszCaption = caption_.c_str();
}

void CPropertySheet::construct(CWnd* parent, UINT select_page) {
    m_pParentWnd = parent;
    m_psh.dwSize = sizeof(m_psh);
    m_psh.hInstance = AfxGetResourceHandle();
    m_psh.nStartPage = select_page;
}

void CPropertySheet::AddPage(CPropertyPage* page) {
    if (page) m_pages.push_back(page);
}

int CPropertySheet::GetPageCount() const { return static_cast<int>(m_pages.size()); }

CPropertyPage* CPropertySheet::GetPage(int index) const {
    return index >= 0 && index < GetPageCount() ? m_pages[index] : nullptr;
}

int CPropertySheet::GetPageIndex(const CPropertyPage* page) const {
    const auto at = std::find(m_pages.begin(), m_pages.end(), page);
    return at == m_pages.end() ? -1 : static_cast<int>(at - m_pages.begin());
}

int CPropertySheet::GetActiveIndex() const {
    if (!m_hWnd) return static_cast<int>(m_psh.nStartPage);
    const auto active = reinterpret_cast<HWND>(SendMessage(PSM_GETCURRENTPAGEHWND));
    // Pages without a window yet have a null handle, so a null active must not be compared or it
    // would match the first of them.
    for (int i = 0; active && i < GetPageCount(); ++i)
        if (m_pages[i]->m_hWnd == active) return i;
    return -1;
}

CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(GetActiveIndex()); }

BOOL CPropertySheet::SetActivePage(int index) {
    // With a window the sheet judges the index itself. Without one it is checked here and kept for
    // the next DoModal.
    if (m_hWnd) return static_cast<BOOL>(SendMessage(PSM_SETCURSEL, static_cast<WPARAM>(index)));
    if (index < 0 || index >= GetPageCount()) return FALSE;
    m_psh.nStartPage = static_cast<UINT>(index);
    return TRUE;
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* page) {
    const int index = GetPageIndex(page);
    return index >= 0 && SetActivePage(index);
}

void CPropertySheet::SetWizardMode() { m_psh.dwFlags |= PSH_WIZARD; }

// Posted, so it takes effect only after the handler that called it has returned.
void CPropertySheet::SetWizardButtons(DWORD flags) { PostMessage(PSM_SETWIZBUTTONS, 0, flags); }

// Binds tab_ on the first call and reuses it while the tab control is the same. The result is null
// without a sheet window, without a tab control, or when subclassing fails.
CTabCtrl* CPropertySheet::GetTabControl() const {
    if (!m_hWnd) return nullptr;
    const auto tab = reinterpret_cast<HWND>(SendMessage(PSM_GETTABCONTROL));
    // Subclassed, so the binding ends with the tab control's window.
    if (tab && tab_.m_hWnd != tab && !tab_.SubclassWindow(tab)) return nullptr;
    return tab ? &tab_ : nullptr;
}

void CPropertySheet::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

BOOL CPropertySheet::OnInitDialog() {
    const UINT start = m_psh.nStartPage;
    // An index past the end falls back to the first page: with 3 pages, a start of 5 selects 0.
    SetActivePage(start < static_cast<UINT>(GetPageCount()) ? static_cast<int>(start) : 0);
    return TRUE;
}

int CPropertySheet::sheet_callback(HWND sheet, UINT moment, LPARAM) {
    CPropertySheet* object = sheet_in_creation;
    if (moment != PSCB_INITIALIZED || !object) return 0;
    // Taken once and cleared before OnInitDialog runs, so a later callback on this thread cannot
    // bind the same object again.
    sheet_in_creation = nullptr;
    if (!object->SubclassWindow(sheet)) return 0;
    mfc::detail::run_message(sheet, WM_INITDIALOG, 0, 0,
                             [object] { return LRESULT{object->OnInitDialog()}; });
    return 0;
}

INT_PTR CPropertySheet::DoModal() {
    // A sheet without pages or one that already has a window is refused with -1.
    if (m_pages.empty() || m_hWnd) return -1;
    std::vector<PROPSHEETPAGEW> pages;
    for (const CPropertyPage* page : m_pages) {
        pages.push_back(page->m_psp);
        pages.back().dwSize = sizeof(PROPSHEETPAGEW);  // the entries lie at this size
    }
    // Lives until the function returns, so the owner stays disabled for the whole run and is
    // enabled again by the destructor.
    const mfc::detail::ModalRun run(m_pParentWnd);
    // Works on a copy, so m_psh never keeps pointers to the local page array.
    PROPSHEETHEADERW header = m_psh;
    header.dwSize = sizeof(header);
    header.dwFlags |= PSH_PROPSHEETPAGE | PSH_USECALLBACK;
    header.hwndParent = run.owner();
    header.nPages = static_cast<UINT>(pages.size());
    header.ppsp = pages.data();
    header.pfnCallback = &sheet_callback;
    CPropertySheet* const outer = sheet_in_creation;
    sheet_in_creation = this;
    const INT_PTR result = PropertySheetW(&header);
    // Puts back the outer value even when PropertySheetW failed before its callback could clear
    // the pointer, so no later sheet is bound to this object.
    sheet_in_creation = outer;
    return result;
}
