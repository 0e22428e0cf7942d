// The online password, activation and finish pages.

#include "online/remote_account_pages.h"

#include "backup/backup_ids.h"
#include "mfc/data_exchange.h"
#include "online/online_ids.h"
#include "ui/clipboard.h"
#include "ui/message_box.h"
#include "ui/shell.h"

namespace {

// Runs two wizard steps that collect input, check it, store it in the shared session and send one
// request to the service. OnWizardNext returns -1 in both, so the sheet stays where it is while
// the request runs, and the page moves on from on_reply once the service reports success. The
// buttons are taken away before sending and given back by on_reply or on_timed_out. Both pages
// skip themselves in OnSetActive when the session shows their step does not apply. The closing
// page sends nothing.
constexpr int kPasswordChars = 40;
// Five characters are refused and six pass; the upper limit is enforced separately, by the
// validation in the data exchange.
constexpr std::size_t kShortestPassword = 6;
// A pasted code: four groups of four with a separator after each of the
// first three.
constexpr std::size_t kPastedCodeChars = 19;

}  // namespace

IMPLEMENT_DYNAMIC(CWizRemotePwdInfo, CIronholdPage)
IMPLEMENT_DYNAMIC(CWizRemoteActivate, CIronholdPage)
IMPLEMENT_DYNAMIC(CWizRemoteFinish, CVxLxWizardPage)

BEGIN_MESSAGE_MAP(CWizRemotePwdInfo, CIronholdPage)
    ON_WM_HELPINFO()
END_MESSAGE_MAP()

CWizRemotePwdInfo::CWizRemotePwdInfo(CIronholdSession& session)
    : CIronholdPage(session, VXLX_IDD_WIZ_REM_PWD_INFO, 4996, 9, u"IDD_WIZ_REM_PWD_INFO") {}

void CWizRemotePwdInfo::DoDataExchange(CDataExchange* exchange) {
    CIronholdPage::DoDataExchange(exchange);
    DDX_Control(exchange, VXLX_IDC_QUESTION1, questions1_);
    DDX_Control(exchange, VXLX_IDC_QUESTION2, questions2_);
    // Pairing control and buffer in one table gives all four secret fields the same limit and the
    // same treatment.
    const std::pair<int, vxlx::SecureU16String*> edits[] = {
        {VXLX_IDC_NEW_PASSWORD, &password_},
        {VXLX_IDC_CONFIRM_PASSWORD, &confirm_},
        {VXLX_IDC_ANSWER1, &answer1_},
        {VXLX_IDC_ANSWER2, &answer2_}};
    for (const auto& [id, text] : edits) {
        DDX_Text(exchange, id, *text);
        // The length check follows its own field's transfer directly, because MFC reports a
        // validation failure against the control exchanged last.
        DDV_MaxChars(exchange, *text, kPasswordChars);
    }
}

// Returning FALSE makes the sheet pass over this page. The session's texts are copied into the
// page's buffers for showing, then wiped again once the base class has run.
BOOL CWizRemotePwdInfo::OnSetActive() {
    if (!online_mode() || session_.new_account != 1) return FALSE;
    set_buttons(PSWIZB_BACK | PSWIZB_NEXT);
    // What the session was handed shows again; the confirmation does not.
    password_.assign(session_.new_account_password.view());
    answer1_.assign(session_.answer1.view());
    answer2_.assign(session_.answer2.view());
    confirm_.clear();
    check_password_page(false);
    stop_waiting();
    const BOOL shown = CIronholdPage::OnSetActive();
    // The wipe has to follow the base call: cleared any earlier, the buffers would be empty for an
    // exchange made there.
    wipe_entries();
    return shown;
}

// With nothing selected GetCurSel gives CB_ERR and the result stays empty, which
// check_password_page reports as a question not chosen.
std::u16string CWizRemotePwdInfo::chosen(const CComboBox& list) {
    std::u16string text;
    const int index = list.GetCurSel();
    if (index != CB_ERR) list.GetLBText(index, text);
    return text;
}

bool CWizRemotePwdInfo::check_password_page(bool check) {
    if (!check) {
        for (CComboBox* list : {&questions1_, &questions2_}) {
            list->ResetContent();
            for (const std::u16string& question : session_.memorable_questions)
                list->AddString(question.c_str());
        }
        // Starting at opposite ends makes the preset questions differ: with five entries,
        // positions 0 and 4. With a single entry both lists show it, and the check for different
        // questions then refuses the page.
        if (!session_.memorable_questions.empty()) {
            questions1_.SetCurSel(0);
            questions2_.SetCurSel(questions2_.GetCount() - 1);
        }
        return true;
    }
    if (!UpdateData(TRUE)) return false;
    // The exchange binds the lists but does not read their selection, so the chosen texts are
    // fetched here.
    question1_ = chosen(questions1_);
    question2_ = chosen(questions2_);
    // The checks stop at the first failure, and the session is written after the last one, so a
    // refused page leaves the session as it was.
    if (password_.size() < kShortestPassword)
        return fail(VXLX_IDS_PASSWORD_TOO_SHORT, VXLX_IDC_NEW_PASSWORD);
    if (confirm_.view() != password_.view())
        return fail(VXLX_IDS_PASSWORD_MISMATCH, VXLX_IDC_CONFIRM_PASSWORD);
    if (question1_.empty() || question2_.empty())
        return fail(VXLX_IDS_SELECT_QUESTIONS, VXLX_IDC_ANSWER1);
    if (answer1_.empty() || answer2_.empty())
        return fail(VXLX_IDS_ANSWER_QUESTIONS, VXLX_IDC_ANSWER1);
    if (question1_ == question2_) return fail(VXLX_IDS_DIFFERENT_QUESTIONS, VXLX_IDC_ANSWER1);

    session_.question1 = question1_;
    session_.question2 = question2_;
    session_.answer1 = answer1_.view();
    session_.answer2 = answer2_.view();
    session_.new_account_password = password_.view();
    // The session now describes an account still to be created, so a code held from before is
    // dropped.
    session_.activation_code.wipe();
    wipe_entries();
    return true;
}

// Returns false so that a check can report and leave in one statement. The buffers are wiped but
// the controls keep their text, which the next attempt reads again.
bool CWizRemotePwdInfo::fail(UINT message, int focus) {
    show_box(message, MB_ICONERROR);
    if (CWnd* control = GetDlgItem(focus)) control->SetFocus();
    wipe_entries();
    return false;
}

void CWizRemotePwdInfo::wipe_entries() {
    for (vxlx::SecureU16String* text : {&password_, &confirm_, &answer1_, &answer2_})
        text->clear();
}

LRESULT CWizRemotePwdInfo::OnWizardNext() {
    if (!check_password_page(true)) return -1;
    // With no buttons the user cannot send the request twice or leave the page while it runs.
    set_buttons(0);
    send(CIronholdSession::request_new_account);
    return -1;
}

void CWizRemotePwdInfo::on_reply(DWORD type, DWORD code, const std::u16string& message) {
    // Replies to other kinds of request change nothing here.
    if (type != CIronholdSession::request_new_account) return;
    set_buttons(PSWIZB_BACK | PSWIZB_NEXT);
    if (code == CIronholdSession::reply_success) {
        session_.result_flags |= CIronholdSession::result_account_created;
        go_to_next_page();
        return;
    }
    show_box(failure_text(message, VXLX_IDS_NEW_ACCOUNT_FAILED, code), MB_ICONERROR);
}

void CWizRemotePwdInfo::on_timed_out() {
    show_box(VXLX_IDS_TIMED_OUT, MB_ICONERROR);
    set_buttons(PSWIZB_BACK | PSWIZB_NEXT);
}

BEGIN_MESSAGE_MAP(CWizRemoteActivate, CIronholdPage)
    ON_EN_CHANGE(VXLX_IDC_CODE_GROUPS[0], &CWizRemoteActivate::OnGroupChange)
    ON_EN_CHANGE(VXLX_IDC_CODE_GROUPS[1], &CWizRemoteActivate::OnGroupChange)
    ON_EN_CHANGE(VXLX_IDC_CODE_GROUPS[2], &CWizRemoteActivate::OnGroupChange)
    ON_EN_CHANGE(VXLX_IDC_CODE_GROUPS[3], &CWizRemoteActivate::OnGroupChange)
    ON_MESSAGE(WM_PASTE, &CWizRemoteActivate::OnPaste)
END_MESSAGE_MAP()

CWizRemoteActivate::CWizRemoteActivate(CIronholdSession& session)
    : CIronholdPage(session, VXLX_IDD_WIZ_REMOTE_ACTIVATE, 53, 54, u"IDD_WIZ_REMOTE_ACTIVATE") {}

void CWizRemoteActivate::DoDataExchange(CDataExchange* exchange) {
    CIronholdPage::DoDataExchange(exchange);
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        DDX_Control(exchange, VXLX_IDC_CODE_GROUPS[i], group_edits_[i]);
        DDX_Text(exchange, VXLX_IDC_CODE_GROUPS[i], groups_[i]);
        // group_chars is both this limit and the length check_code demands, so a group passes with
        // exactly four characters.
        DDV_MaxChars(exchange, groups_[i], group_chars);
    }
}

BOOL CWizRemoteActivate::OnInitDialog() {
    const BOOL result = CIronholdPage::OnInitDialog();
    // The template makes the groups upper case; the page links them.
    for (std::size_t i = 0; i < group_edits_.size(); ++i) {
        // The linking comes after the base class's OnInitDialog, whose exchange attaches the edit
        // objects to their controls. The first group gets no previous field and the last no next
        // one.
        if (i > 0) group_edits_[i].set_previous_field(group_edits_[i - 1]);
        if (i + 1 < group_edits_.size()) group_edits_[i].set_next_field(group_edits_[i + 1]);
    }
    return result;
}

BOOL CWizRemoteActivate::OnSetActive() {
    if (!online_mode() || session_.account_activated == 1) return FALSE;
    // The groups are emptied before check_code(false) shows them, and update_buttons then measures
    // the emptied controls, so a return to this page starts without Next.
    for (vxlx::SecureU16String& group : groups_) group.clear();
    check_code(false);
    update_buttons();
    stop_waiting();
    return CIronholdPage::OnSetActive();
}

void CWizRemoteActivate::update_buttons() {
    bool full = true;
    // Lengths of 4, 4, 3 and 4 leave Back alone; the group of three settles it, and the last
    // control is not asked.
    for (CVxLxHexDigitEdit& edit : group_edits_)
        full = full && edit.GetWindowTextLength() == group_chars;
    set_buttons(full ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
}

// The controls are read one by one: a data exchange here would run inside
// the one that set their texts.
void CWizRemoteActivate::OnGroupChange() { update_buttons(); }

LRESULT CWizRemoteActivate::OnPaste(WPARAM, LPARAM) {
    // If the clipboard cannot be opened the groups stay untouched. Once it is open, every path
    // below reaches CloseClipboard.
    if (!::OpenClipboard(m_hWnd)) return 0;
    // At most the code's characters are read, never past the block's end
    // or its first NUL.
    vxlx::SecureU16String pasted;
    if (HANDLE block = ::GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* text = static_cast<const char16_t*>(::GlobalLock(block))) {
            // The block's size in characters bounds the scan, so text without a terminator is not
            // read past its end.
            const std::size_t room = ::GlobalSize(block) / sizeof(char16_t);
            std::size_t length = 0;
            while (length < room && length < kPastedCodeChars && text[length]) ++length;
            // The copy is made while the block is locked, since the pointer is not valid after
            // GlobalUnlock.
            pasted.assign(std::u16string_view(text, length));
            ::GlobalUnlock(block);
        }
    }
    if (pasted.size() == kPastedCodeChars) {
        for (std::size_t i = 0; i < group_edits_.size(); ++i) {
            // Groups start at 0, 5, 10 and 15, so "ABCD-1234-EF56-7890" gives ABCD, 1234, EF56 and
            // 7890. Longer text was already cut to 19 characters and is taken; 18 or fewer only
            // beep.
            const vxlx::SecureU16String group(pasted.view().substr(i * (group_chars + 1), group_chars));
            group_edits_[i].SetWindowText(group.c_str());
        }
    } else {
        ::MessageBeep(MB_ICONWARNING);
    }
    ::CloseClipboard();
    return 0;
}

bool CWizRemoteActivate::check_code(bool check) {
    if (!check) return UpdateData(FALSE) != FALSE;
    if (!UpdateData(TRUE)) return false;
    for (const vxlx::SecureU16String& group : groups_)
        if (group.size() != group_chars) return false;
    // "%s-%s-%s-%s", built where no copy is left behind.
    vxlx::SecureU16String code;
    // Four groups of four and three separators: 4 * 5 - 1 = 19 characters.
    code.resize(groups_.size() * (group_chars + 1) - 1);
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        const std::size_t at = i * (group_chars + 1);
        groups_[i].view().copy(code.data() + at, group_chars);
        // Separators land at 4, 9 and 14. For the last group the position would be 19, which is
        // the size, so the test keeps the write inside the buffer.
        if (at + group_chars < code.size()) code.data()[at + group_chars] = u'-';
    }
    session_.activation_code = code.view();
    return true;
}

LRESULT CWizRemoteActivate::OnWizardNext() {
    if (!check_code(true)) return -1;
    set_buttons(0);
    send(CIronholdSession::request_activation);
    return -1;
}

void CWizRemoteActivate::on_reply(DWORD type, DWORD code, const std::u16string& message) {
    if (type != CIronholdSession::request_activation) return;
    set_buttons(PSWIZB_BACK | PSWIZB_NEXT);
    if (code == CIronholdSession::reply_success) {
        // The flag is added to those already set, so an account created earlier in the same run
        // stays recorded.
        session_.result_flags |= CIronholdSession::result_account_activated;
        // The last page the sheet shows: the user finishes here.
        if (!go_to_next_page()) set_buttons(PSWIZB_BACK | PSWIZB_FINISH);
        return;
    }
    show_box(failure_text(message, VXLX_IDS_ACTIVATION_FAILED, code), 0);
}

void CWizRemoteActivate::on_timed_out() {
    show_box(VXLX_IDS_TIMED_OUT, MB_ICONERROR);
    set_buttons(PSWIZB_BACK | PSWIZB_NEXT);
}

CWizRemoteFinish::CWizRemoteFinish(CIronholdSession& session)
    : CVxLxWizardPage(session, VXLX_IDD_WIZ_REM_FINISH, 4996, 9, u"IDD_WIZ_REM_FINISH") {}

BOOL CWizRemoteFinish::OnSetActive() {
    // Outside online mode the sheet passes this page by as well.
    if (!online_mode()) return FALSE;
    set_buttons(PSWIZB_BACK | PSWIZB_FINISH);
    return CVxLxWizardPage::OnSetActive();
}
