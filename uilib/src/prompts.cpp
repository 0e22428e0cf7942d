// The prompts' dialogs.

#include "prompts.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "library_app.h"
#include "library_state.h"
#include "mfc/data_exchange.h"
#include "ui/message_box.h"
#include "win32/format.h"

namespace {

// Runs four modal prompts. Each Run stores its arguments in members and calls DoModal;
// OnInitDialog then sets up the controls, and the handlers end the dialog with the code that Run
// passes on or maps. The two password dialogs move texts between controls and members through
// DoDataExchange, and re-read them before enabling or accepting OK. The token and time-out dialogs
// are driven by a timer, which they stop before ending themselves.
constexpr UINT IDD_USER_PASSWORD = 905;
constexpr UINT IDD_NEW_PASSWORD = 907;
constexpr UINT IDD_TOKEN_INSERT = 908;
constexpr UINT IDD_LOGON_TIMEOUT = 909;

constexpr int IDC_MESSAGE = 8028;
constexpr int IDC_USER_NAME_LABEL = 8029;
constexpr int IDC_USER_NAME = 8030;
constexpr int IDC_PASSWORD_LABEL = 8031;
constexpr int IDC_PASSWORD = 8032;
constexpr int IDC_CHANGE_PASSWORD = 8033;
constexpr int IDC_NEW_PASSWORD = 8034;
constexpr int IDC_CONFIRM_PASSWORD = 8035;
constexpr int IDC_NEW_PASSWORD_MESSAGE = 8036;
constexpr int IDC_TOKEN_PROMPT = 8037;
constexpr int IDC_COUNTDOWN = 8038;

constexpr UINT IDS_CONFIRMATION_WRONG = 8118;
constexpr UINT IDS_INSERT_TOKEN = 8122;
constexpr UINT IDS_INSERT_TOKEN_INTO_READER = 8123;
constexpr UINT IDS_SECOND = 8125;
constexpr UINT IDS_SECONDS = 8126;
constexpr UINT IDS_MINUTE = 8127;
constexpr UINT IDS_MINUTES = 8128;
constexpr UINT IDS_WAIT_MINUTES_SECONDS = 8129;
constexpr UINT IDS_WAIT_SECONDS = 8130;

constexpr UINT_PTR poll_timer = 1;
constexpr UINT poll_period_ms = 100;
// Shares the number 1 with poll_timer without a clash, since timer ids belong to a window and each
// dialog sets just one.
constexpr UINT_PTR countdown_timer = 1;
constexpr UINT countdown_period_ms = 1000;
// Winlogon waits this much longer than the countdown before it gives up.
constexpr std::uint64_t winlogon_grace_seconds = 120;

void show_control(CWnd& dialog, int id, bool shown) {
    if (CWnd* control = dialog.GetDlgItem(id)) control->ShowWindow(shown ? SW_SHOW : SW_HIDE);
}

void enable_control(CWnd& dialog, int id, bool enabled) {
    if (CWnd* control = dialog.GetDlgItem(id)) control->EnableWindow(enabled ? TRUE : FALSE);
}

// A missing control counts as disabled, so the OnOK handlers that ask this refuse to close.
bool control_enabled(CWnd& dialog, int id) {
    CWnd* control = dialog.GetDlgItem(id);
    return control && control->IsWindowEnabled();
}

// Caps a 64-bit count of seconds at the largest DWORD instead of letting it wrap to a short time.
DWORD clamp_to_u32(std::uint64_t value) {
    return static_cast<DWORD>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
}

}  // namespace

// ---- User name and password (905)

BEGIN_MESSAGE_MAP(CUserPasswordDlg, CVxDialog)
    ON_EN_CHANGE(IDC_USER_NAME, &CUserPasswordDlg::OnFieldChange)
    ON_EN_CHANGE(IDC_PASSWORD, &CUserPasswordDlg::OnFieldChange)
END_MESSAGE_MAP()

CUserPasswordDlg::CUserPasswordDlg(CWnd* parent) : CVxDialog(IDD_USER_PASSWORD, parent) {}

// Sets every member anew, so nothing from an earlier run remains. A null pointer hides the field,
// while an empty text shows it empty; ok_allowed depends on that difference.
INT_PTR CUserPasswordDlg::Run(DWORD, std::u16string_view message,
                              const vxlx::SecureU16String* password,
                              const std::u16string* user_name, DWORD flags) {
    flags_ = flags;
    message_ = message;
    password_hidden_ = password == nullptr;
    user_name_hidden_ = user_name == nullptr;
    if (password) password_ = *password;
    else password_.clear();
    user_name_ = user_name ? *user_name : std::u16string();
    change_password_ = 0;
    return DoModal();
}

// Runs in both directions: members to controls at start, controls to members on UpdateData(TRUE).
// Each length check must directly follow the exchange of its own field, because it applies to the
// control exchanged last.
void CUserPasswordDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_MESSAGE, message_);
    DDX_Text(exchange, IDC_USER_NAME, user_name_);
    DDV_MaxChars(exchange, user_name_, vxui::field_limit);
    DDX_Text(exchange, IDC_PASSWORD, password_);
    DDV_MaxChars(exchange, password_, vxui::field_limit);
    DDX_Check(exchange, IDC_CHANGE_PASSWORD, change_password_);
}

BOOL CUserPasswordDlg::OnInitDialog() {
    // Comes first because it fills the controls from the members; update_ok below reads them back.
    CVxDialog::OnInitDialog();
    show_control(*this, IDC_CHANGE_PASSWORD, (flags_ & vxui::show_change_password) != 0);
    show_control(*this, IDC_USER_NAME_LABEL, !user_name_hidden_);
    show_control(*this, IDC_USER_NAME, !user_name_hidden_);
    show_control(*this, IDC_PASSWORD_LABEL, !password_hidden_);
    show_control(*this, IDC_PASSWORD, !password_hidden_);
    // Focus goes to the first field still to be filled: with both shown, a given user name sends
    // it to the password and an empty one to the user name. With the password hidden it is the
    // user name.
    const bool to_password = !password_hidden_ && (user_name_hidden_ || !user_name_.empty());
    GotoDlgCtrl(GetDlgItem(to_password ? IDC_PASSWORD : IDC_USER_NAME));
    update_ok();
    // FALSE keeps the focus set above; TRUE would let the system move it to the first control.
    return FALSE;
}

// A hidden field never blocks OK. A visible user name must not be empty, nor may a visible
// password unless the flags allow it.
bool CUserPasswordDlg::ok_allowed() const {
    const bool password_ok =
        password_hidden_ || (flags_ & vxui::empty_password_allowed) || !password_.empty();
    return password_ok && (user_name_hidden_ || !user_name_.empty());
}

void CUserPasswordDlg::update_ok() {
    // The members still hold the previous texts when a change arrives, so they are refreshed
    // before the decision.
    UpdateData(TRUE);
    enable_control(*this, IDOK, ok_allowed());
}

void CUserPasswordDlg::OnFieldChange() { update_ok(); }

void CUserPasswordDlg::OnOK() {
    // Enter presses the default button even while it is disabled.
    if (!control_enabled(*this, IDOK) || !UpdateData(TRUE) || !ok_allowed()) return;
    // 3 tells the caller that Change password was ticked. When the box is hidden the value stays 0
    // from Run, giving plain IDOK.
    EndDialog(change_password_ == 1 ? 3 : IDOK);
}

// ---- New password (907)

BEGIN_MESSAGE_MAP(CNewPasswordDlg, CVxDialog)
    ON_EN_CHANGE(IDC_NEW_PASSWORD, &CNewPasswordDlg::OnPasswordChange)
END_MESSAGE_MAP()

CNewPasswordDlg::CNewPasswordDlg(CWnd* parent) : CVxDialog(IDD_NEW_PASSWORD, parent) {}

INT_PTR CNewPasswordDlg::Run(DWORD, const vxlx::SecureU16String& password,
                             std::u16string_view message, DWORD flags) {
    password_ = password;
    // Both entries start equal, so accepting an unchanged password passes the comparison in OnOK.
    confirmation_ = password;
    message_ = message;
    flags_ = flags;
    return DoModal();
}

void CNewPasswordDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_NEW_PASSWORD_MESSAGE, message_);
    DDX_Text(exchange, IDC_NEW_PASSWORD, password_);
    DDV_MaxChars(exchange, password_, vxui::field_limit);
    DDX_Text(exchange, IDC_CONFIRM_PASSWORD, confirmation_);
    DDV_MaxChars(exchange, confirmation_, vxui::field_limit);
}

BOOL CNewPasswordDlg::OnInitDialog() {
    CVxDialog::OnInitDialog();
    update_ok();
    return TRUE;
}

void CNewPasswordDlg::update_ok() {
    UpdateData(TRUE);
    // When an empty password is allowed, the button is left as it is. Whether the two entries
    // match plays no part here; OnOK checks that.
    if (!(flags_ & vxui::empty_password_allowed)) enable_control(*this, IDOK, !password_.empty());
}

void CNewPasswordDlg::OnPasswordChange() { update_ok(); }

void CNewPasswordDlg::OnOK() {
    if (!control_enabled(*this, IDOK) || !UpdateData(TRUE)) return;
    // An exact comparison, case included. On a mismatch the dialog stays open after the message,
    // with both entries kept for correction.
    if (password_.view() != confirmation_.view()) {
        vxui::VxMessageBoxId(IDS_CONFIRMATION_WRONG, MB_OK);
        return;
    }
    EndDialog(IDOK);
}

// ---- Token insert (908)

BEGIN_MESSAGE_MAP(CTokenInsertDlg, CVxDialog)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CTokenInsertDlg::CTokenInsertDlg(CWnd* parent) : CVxDialog(IDD_TOKEN_INSERT, parent) {}

INT_PTR CTokenInsertDlg::Run(std::u16string_view token_name, const WCHAR* reader_name,
                             INT* polled) {
    // A string view need not end in a zero, but the formatter takes C strings, hence the copy.
    const std::u16string token(token_name);
    prompt_ = reader_name
                  ? win32::format_wide(vxui::load_string(IDS_INSERT_TOKEN_INTO_READER).c_str(),
                                       token.c_str(), reader_name)
                  : win32::format_wide(vxui::load_string(IDS_INSERT_TOKEN).c_str(), token.c_str());
    // Only the pointer is kept, so the caller's variable must stay valid until Run returns.
    polled_ = polled;
    return DoModal();
}

void CTokenInsertDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_TOKEN_PROMPT, prompt_);
}

BOOL CTokenInsertDlg::OnInitDialog() {
    CVxDialog::OnInitDialog();
    if (polled_) SetTimer(poll_timer, poll_period_ms);
    CenterWindow();
    return TRUE;
}

void CTokenInsertDlg::OnOK() { EndDialog(IDOK); }

void CTokenInsertDlg::OnTimer(UINT_PTR id) {
    if (id != poll_timer || !polled_) return;
    // The caller's thread sets the value while this one looks.
    const INT value = std::atomic_ref<INT>(*polled_).load();
    // Zero means keep waiting. Any other value becomes the dialog's result, so a polled 1 or 2
    // looks to the caller just like OK or Cancel.
    if (value == 0) return;
    KillTimer(poll_timer);
    EndDialog(value);
}

// ---- Logon time-out (909)

BEGIN_MESSAGE_MAP(CLogonTimeoutDlg, CVxDialog)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CLogonTimeoutDlg::CLogonTimeoutDlg(CWnd* parent) : CVxDialog(IDD_LOGON_TIMEOUT, parent) {}

// Winlogon's limit has to be raised before the modal loop starts, or it could run out during the
// countdown. For 2 minutes the countdown is 120 seconds and Winlogon's limit 240.
int CLogonTimeoutDlg::Run(DWORD minutes) {
    // Multiplied in 64 bits: 71582789 minutes are 4294967340 seconds, just past a DWORD, and are
    // clamped to 4294967295.
    const std::uint64_t seconds = std::uint64_t{minutes} * 60;
    if (const WLX_DISPATCH_VERSION_1_0* dispatch = vxui::winlogon_dispatch())
        dispatch->WlxSetTimeout(vxui::g_wlx_handle.load(),
                                clamp_to_u32(seconds + winlogon_grace_seconds));
    remaining_ = clamp_to_u32(seconds);
    return DoModal() == IDOK ? 1 : 0;
}

// Splits the seconds and picks singular or plural for each part: 61 gives 1 and 1, both singular;
// 120 gives 2 and 0, and zero takes the plural. Below 60 the text has no minutes.
std::u16string CLogonTimeoutDlg::countdown_text(DWORD remaining) {
    const DWORD minutes = remaining / 60;
    const DWORD seconds = remaining % 60;
    const std::u16string seconds_word = vxui::load_string(seconds == 1 ? IDS_SECOND : IDS_SECONDS);
    if (minutes == 0)
        return win32::format_wide(vxui::load_string(IDS_WAIT_SECONDS).c_str(), seconds,
                                  seconds_word.c_str());
    const std::u16string minutes_word = vxui::load_string(minutes == 1 ? IDS_MINUTE : IDS_MINUTES);
    return win32::format_wide(vxui::load_string(IDS_WAIT_MINUTES_SECONDS).c_str(), minutes,
                              minutes_word.c_str(), seconds, seconds_word.c_str());
}

void CLogonTimeoutDlg::show_countdown() {
    if (CWnd* text = GetDlgItem(IDC_COUNTDOWN))
        text->SetWindowText(countdown_text(remaining_).c_str());
}

BOOL CLogonTimeoutDlg::OnInitDialog() {
    CVxDialog::OnInitDialog();
    // Shown before the timer starts, since the first tick comes a second later.
    show_countdown();
    SetTimer(countdown_timer, countdown_period_ms);
    CenterWindow();
    return TRUE;
}

// For one minute, remaining_ goes from 60 to 0 in 60 ticks. The zero is displayed, then IDOK ends
// the dialog, which Run reports as 1.
void CLogonTimeoutDlg::OnTimer(UINT_PTR id) {
    if (id != countdown_timer) return;
    // A countdown of 0 minutes ends at the first tick instead of wrapping.
    if (remaining_ > 0) --remaining_;
    show_countdown();
    if (remaining_ != 0) return;
    KillTimer(countdown_timer);
    EndDialog(IDOK);
}
