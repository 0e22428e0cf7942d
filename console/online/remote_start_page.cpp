// The online start page: the choice, the login and what follows it.

#include "online/remote_start_page.h"

#include "backup/backup_ids.h"
#include "console_strings.h"
#include "mfc/data_exchange.h"
#include "online/online_ids.h"
#include "ui/message_box.h"
#include "util/trace_scope.h"

namespace {

// Offers the opening choice and, for an existing account, carries a sign-in through three requests
// in a row: login, memorable questions and rates, then the user's details. OnWizardNext sends the
// first, and on_reply sends the next as each one succeeds; the page advances after the third. The
// other two choices send nothing and let the sheet move on at once. A failure or timeout at any
// stage puts the controls and Next back so the user can try again.
constexpr int kLoginChars = 100;

}  // namespace

IMPLEMENT_DYNAMIC(CWizRemoteStart, CIronholdPage)

BEGIN_MESSAGE_MAP(CWizRemoteStart, CIronholdPage)
    ON_BN_CLICKED(VXLX_IDC_NEW_ACCOUNT, &CWizRemoteStart::OnAccountChoice)
    ON_BN_CLICKED(VXLX_IDC_EXISTING_ACCOUNT, &CWizRemoteStart::OnAccountChoice)
    ON_BN_CLICKED(VXLX_IDC_LOCAL_ONLY, &CWizRemoteStart::OnLocalOnly)
END_MESSAGE_MAP()

CWizRemoteStart::CWizRemoteStart(CIronholdSession& session)
    : CIronholdPage(session, VXLX_IDD_WIZ_REMOTE_START, 30, 31, u"IDD_WIZ_REMOTE_START") {}

void CWizRemoteStart::DoDataExchange(CDataExchange* exchange) {
    CIronholdPage::DoDataExchange(exchange);
    // The radio value is the button's position in its group, counted from the new account button,
    // and -1 when none is set. The order of the buttons in the template must therefore match the
    // choice constants.
    DDX_Radio(exchange, VXLX_IDC_NEW_ACCOUNT, choice_);
    DDX_Text(exchange, VXLX_IDC_LOGIN_EMAIL, email_);
    DDV_MaxChars(exchange, email_, kLoginChars);
    DDX_Text(exchange, VXLX_IDC_LOGIN_PASSWORD, password_);
    DDV_MaxChars(exchange, password_, kLoginChars);
}

BOOL CWizRemoteStart::OnInitDialog() {
    const BOOL result = CIronholdPage::OnInitDialog();
    session_.reset();
    // No choice is made yet, so this leaves the three buttons enabled and the sign-in fields
    // disabled.
    update_controls(true);
    return result;
}

BOOL CWizRemoteStart::OnSetActive() {
    if (!online_mode()) return FALSE;
    const bool local_first = (session_.mode & CIronholdSession::mode_local_then_online) != 0;
    if (CWnd* local_only = GetDlgItem(VXLX_IDC_LOCAL_ONLY))
        local_only->ShowWindow(local_first ? SW_SHOW : SW_HIDE);
    // Without any button the user must choose first; the click handlers then supply Next or
    // Finish.
    set_buttons(0);
    session_.reset();
    choice_ = choice_none;
    stop_waiting();
    session_.new_account_password = u"";
    email_ = session_.details[CIronholdSession::email];
    password_.assign(session_.new_account_password.view());
    // This has to come before update_controls, which starts by reading the controls and would
    // otherwise bring back the choice from an earlier visit.
    UpdateData(FALSE);
    update_controls(true);
    return CIronholdPage::OnSetActive();
}

void CWizRemoteStart::update_controls(bool enable) {
    // Reading first makes choice_ match the button just clicked. The radio group is exchanged
    // before the text fields, so the choice arrives even if a length check then fails.
    UpdateData(TRUE);
    for (int id : {VXLX_IDC_NEW_ACCOUNT, VXLX_IDC_EXISTING_ACCOUNT, VXLX_IDC_LOCAL_ONLY})
        if (CWnd* control = GetDlgItem(id)) control->EnableWindow(enable);
    // While a request runs, enable is false and all seven controls go grey whatever the choice.
    const bool sign_in = enable && choice_ == choice_existing_account;
    for (int id : {VXLX_IDC_LOGIN_EMAIL_LABEL, VXLX_IDC_LOGIN_PASSWORD_LABEL, VXLX_IDC_LOGIN_EMAIL,
                   VXLX_IDC_LOGIN_PASSWORD})
        if (CWnd* control = GetDlgItem(id)) control->EnableWindow(sign_in);
}

void CWizRemoteStart::OnAccountChoice() {
    update_controls(true);
    set_buttons(PSWIZB_NEXT);
}

void CWizRemoteStart::OnLocalOnly() {
    update_controls(true);
    // The mode bit tells whether more follows the local choice: with it the user goes on, without
    // it the wizard can end here.
    set_buttons((session_.mode & CIronholdSession::mode_local_only_leads_on) ? PSWIZB_NEXT
                                                                             : PSWIZB_FINISH);
}

LRESULT CWizRemoteStart::OnWizardNext() {
    VXLX_trace_scope scope("CWizRemoteStart::OnWizardNext");
    if (!UpdateData(TRUE)) return -1;
    if (choice_ == choice_local_only) {
        scope.print("skip remote backup");
        // Clearing the whole mode also drops the online bit that an earlier press of Next may have
        // added.
        session_.mode = 0;
        scope.print("recovery type set to %08lX", static_cast<unsigned long>(session_.mode));
        return 0;
    }
    // The bit is added with the others kept, so OnSetActive still finds the local-then-online bit
    // when the user comes back.
    session_.mode |= CIronholdSession::mode_online;
    switch (choice_) {
        case choice_existing_account:
            if (email_.empty() || password_.empty()) {
                show_box(VXLX_IDS_ENTER_LOGIN, MB_ICONERROR);
                return -1;
            }
            session_.login_email = email_;
            session_.login_password = password_.view();
            // The -1 below holds the page while the login runs; on_reply decides whether to leave
            // it.
            set_buttons(0);
            send(CIronholdSession::request_login);
            update_controls(false);
            return -1;
        case choice_new_account:
            email_.clear();
            password_.clear();
            // Login details typed before switching to a new account disappear from the screen too,
            // not just from the members.
            UpdateData(FALSE);
            session_.login_email.clear();
            session_.login_password = u"";
            return 0;
        default:
            // With no choice made there is nothing to act on, so the page stays.
            return -1;
    }
}

void CWizRemoteStart::on_reply(DWORD type, DWORD code, const std::u16string& message) {
    switch (type) {
        case CIronholdSession::request_login:
            if (code == CIronholdSession::reply_success ||
                code == CIronholdSession::reply_not_activated) {
                // An account not yet activated still signs in. The 0 stored for it makes the
                // activation page appear later, while 1 makes that page skip itself.
                session_.account_activated = code == CIronholdSession::reply_success ? 1 : 0;
                // The old questions go before new ones are requested, so none from an earlier
                // sign-in remain.
                session_.clear_memorable_questions();
                send(CIronholdSession::request_memorable_and_rates);
            } else if (code == CIronholdSession::reply_login_not_recognised) {
                show_box(VXLX_console_string(VXLX_IDS_LOGIN_NOT_RECOGNISED) + message,
                         MB_ICONERROR);
                update_controls(true);
                set_buttons(PSWIZB_NEXT);
            } else {
                show_failure(message, code);
            }
            return;
        case CIronholdSession::request_memorable_and_rates:
            if (code == CIronholdSession::reply_success) {
                send(CIronholdSession::request_user_info);
            } else {
                show_failure(message, code);
            }
            return;
        case CIronholdSession::request_user_info:
            if (code == CIronholdSession::reply_success) {
                // The account counts as an existing one only after all three replies succeeded;
                // the details page then shows its fields read-only and the password page is
                // skipped.
                session_.new_account = 0;
                set_buttons(PSWIZB_NEXT);
                go_to_next_page();
            } else {
                show_failure(message, code);
            }
            return;
        default:
            return;
    }
}

// Shared by all three stages. The next press of Next starts again from the login, whichever stage
// failed.
void CWizRemoteStart::show_failure(const std::u16string& message, DWORD code) {
    show_box(failure_text(message, VXLX_IDS_LOGIN_FAILED, code), MB_ICONERROR);
    update_controls(true);
    set_buttons(PSWIZB_NEXT);
}

void CWizRemoteStart::on_timed_out() {
    // The radio choice is read back from the screen, so with the existing account still chosen the
    // sign-in fields become usable again.
    update_controls(true);
    show_box(VXLX_IDS_TIMED_OUT, MB_ICONERROR);
    set_buttons(PSWIZB_NEXT);
}
