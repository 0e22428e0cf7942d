// CDialog: modal and modeless runs, the binding at WM_INITDIALOG, ending,
// and moving the focus between controls.

#include "mfc/dialog.h"

#include "boundary.h"
#include "mfc/app.h"
#include "modal_run.h"
#include "module_state.h"
#include "templates.h"
#include "ui/controls.h"

namespace {

// Bounds of the keyboard messages, both ends included, that PreTranslateMessage offers to the
// dialog manager.
constexpr UINT key_first = WM_KEYDOWN;
constexpr UINT key_last = 0x0109;  // WM_KEYLAST

void focus_control(HWND control) {
    if (!control) return;
    SetFocus(control);
    // The control is asked first, because EM_SETSEL means something only to those with selectable
    // text; a button gets just the focus.
    if (SendMessageW(control, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
        SendMessageW(control, EM_SETSEL, 0, -1);
}

}  // namespace

IMPLEMENT_DYNAMIC(CDialog, CWnd)

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT template_id, CWnd* parent)
    : m_lpszTemplateName(mfc::detail::template_name_of(template_id)),
      m_pParentWnd(parent),
      m_nIDHelp(template_id) {}

CDialog::CDialog(LPCWSTR template_name, CWnd* parent)
    : m_lpszTemplateName(template_name), m_pParentWnd(parent) {}

// The template is kept by pointer, so it must stay alive until DoModal has used it. It takes
// precedence there over a template name.
BOOL CDialog::InitModalIndirect(LPCDLGTEMPLATEW dialog_template, CWnd* parent) {
    m_lpDialogTemplate = dialog_template;
    m_pParentWnd = parent;
    return dialog_template != nullptr;
}

// Acts once, at WM_INITDIALOG, whose lparam carries the CDialog that DoModal or create_modeless
// passed in. For other messages FALSE leaves the default handling to the dialog manager.
INT_PTR CDialog::dialog_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_INITDIALOG) return FALSE;
    auto* object = reinterpret_cast<CDialog*>(lparam);
    // The object has to be bound before OnInitDialog runs, since UpdateData and the exchange
    // functions need its window handle.
    if (!object || !object->SubclassWindow(dialog)) return FALSE;
    mfc::detail::hook_thread_filter();  // for runs that did not start in DoModal or Create
    return mfc::detail::run_message(dialog, message, wparam, lparam,
                                    [object] { return LRESULT{object->OnInitDialog()}; });
}

INT_PTR CDialog::DoModal() {
    // Lives until the function returns and so spans the whole run. It also supplies the owner,
    // which can differ from the given parent: a child control leads to its top-level window.
    const mfc::detail::ModalRun run(m_pParentWnd);
    const LPARAM self = reinterpret_cast<LPARAM>(this);
    if (m_lpDialogTemplate)
        return DialogBoxIndirectParamW(AfxGetResourceHandle(), m_lpDialogTemplate, run.owner(),
                                       &dialog_procedure, self);
    if (m_lpszTemplateName)
        return mfc::detail::dialog_box(AfxGetResourceHandle(), m_lpszTemplateName, run.owner(),
                                       &dialog_procedure, self);
    // Neither kind of template was set; the value is the same one the system's dialog functions
    // use for failure.
    return -1;
}

BOOL CDialog::create_modeless(HWND owner) {
    // Has to come before the creation, because WM_INITDIALOG is handled inside the creation call.
    mfc::detail::hook_thread_filter();
    const LPARAM self = reinterpret_cast<LPARAM>(this);
    HWND dialog = nullptr;
    if (m_lpDialogTemplate)
        dialog = CreateDialogIndirectParamW(AfxGetResourceHandle(), m_lpDialogTemplate, owner,
                                            &dialog_procedure, self);
    else if (m_lpszTemplateName)
        dialog = mfc::detail::create_dialog(AfxGetResourceHandle(), m_lpszTemplateName, owner,
                                            &dialog_procedure, self);
    return dialog != nullptr;
}

BOOL CDialog::Create(UINT template_id, CWnd* parent) {
    m_nIDHelp = template_id;
    return Create(mfc::detail::template_name_of(template_id), parent);
}

BOOL CDialog::Create(LPCWSTR template_name, CWnd* parent) {
    m_lpszTemplateName = template_name;
    // create_modeless prefers a template in memory, so one left from InitModalIndirect would win
    // over the name given here.
    m_lpDialogTemplate = nullptr;
    m_pParentWnd = parent;
    return create_modeless(parent ? parent->m_hWnd : nullptr);
}

BOOL CDialog::CreateIndirect(LPCDLGTEMPLATEW dialog_template, CWnd* parent) {
    m_lpDialogTemplate = dialog_template;
    m_pParentWnd = parent;
    // A null template gives FALSE without an attempt; otherwise create_modeless could fall back on
    // an earlier template name.
    const BOOL made = dialog_template && create_modeless(parent ? parent->m_hWnd : nullptr);
    m_lpDialogTemplate = nullptr;  // borrowed for the creation only
    return made;
}

// The result becomes the return value of DoModal.
void CDialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    // TRUE lets the dialog manager give the focus to the first suitable control. An override that
    // sets the focus itself returns FALSE.
    return TRUE;
}

void CDialog::OnOK() {
    // When the exchange fails, the dialog stays open with the focus on the rejected control, as
    // Fail left it.
    if (UpdateData(TRUE)) EndDialog(IDOK);
}

// No exchange takes place, so the members keep the values they had.
void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::GotoDlgCtrl(CWnd* control) {
    if (control) focus_control(control->m_hWnd);
}

void CDialog::NextDlgCtrl() const { focus_control(GetNextDlgTabItem(m_hWnd, ::GetFocus(), FALSE)); }

void CDialog::PrevDlgCtrl() const { focus_control(GetNextDlgTabItem(m_hWnd, ::GetFocus(), TRUE)); }

BOOL CDialog::PreTranslateMessage(MSG* msg) {
    // The base class goes first, so a message it consumes never reaches the dialog manager.
    if (CWnd::PreTranslateMessage(msg)) return TRUE;
    if (msg->message < key_first || msg->message > key_last) return FALSE;
    // IsDialogMessageW dispatches what it handles, so a TRUE result must keep the caller from
    // dispatching the message again.
    return IsDialogMessageW(m_hWnd, msg);
}
