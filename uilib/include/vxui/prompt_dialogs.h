#pragma once
// The prompts both families build on, the user interface library's and the
// console's: the user name and password dialog, the password dialog (typed
// once, or twice for a new password), the token insert dialog and the logon
// time-out's countdown. A family
// names what differs between them in a traits class, its templates' control
// and string ids stay with each dialog:
//
//     struct Family {
//         using Dialog = ...;             // the family's dialog base
//         static constexpr int field_limit = ...;  // characters a field takes, 0: no limit
//         // The focus goes to a shown password when the user name is hidden.
//         static constexpr bool password_first_without_user_name = ...;
//         static constexpr bool token_prompt_centred = ...;
//         static void show_message(UINT string_id);  // a box of type MB_OK, no owner
//         static std::u16string load_string(UINT string_id);
//     };
//
// The passwords stay in self-cleansing strings from the run to the caller.
// Header only, over the framework (vx_mfc).

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "mfc/data_exchange.h"
#include "ui/controls.h"
#include "vxui/prompt_forms.h"

namespace prompt_forms {

// A field's text, cut to the family's limit when it has one.
template <class Family, class Text>
void exchange_field(CDataExchange* exchange, int id, Text& text) {
    DDX_Text(exchange, id, text);
    if constexpr (Family::field_limit > 0) DDV_MaxChars(exchange, text, Family::field_limit);
}

// A family's dialog with the ids of its template; `dialog_args` go to the
// family's dialog base.
template <class Family, class Ids>
class FamilyDialog : public Family::Dialog {
protected:
    template <class... DialogArgs>
    explicit FamilyDialog(const Ids& ids, DialogArgs&&... dialog_args)
        : Family::Dialog(std::forward<DialogArgs>(dialog_args)...), ids_(ids) {}

    const Ids ids_;
};

// The user name and password dialog: the fields given are shown (a null
// text hides its label and field), OK follows UserPasswordForm::ok_allowed
// and ends with IDOK, or 3 with "Change password" ticked. The family's
// message map sends EN_CHANGE of both fields to OnFieldChange.
template <class Family>
class UserPasswordDialog : public FamilyDialog<Family, UserPasswordIds> {
public:
    const vxlx::SecureU16String& password() const { return form_.password; }
    const std::u16string& user_name() const { return form_.user_name; }

protected:
    using FamilyDialog<Family, UserPasswordIds>::FamilyDialog;
    using FamilyDialog<Family, UserPasswordIds>::ids_;

    INT_PTR run_form(std::u16string_view message, const vxlx::SecureU16String* password,
                     const std::u16string* user_name, DWORD flags) {
        form_.start(message, password, user_name, flags);
        return this->DoModal();
    }

    void DoDataExchange(CDataExchange* exchange) override {
        DDX_Text(exchange, ids_.message, form_.message);
        exchange_field<Family>(exchange, ids_.user_name, form_.user_name);
        exchange_field<Family>(exchange, ids_.password, form_.password);
        DDX_Check(exchange, ids_.change_password, form_.change_password);
    }

    // The password, its whole text selected and in view, when it is shown
    // and a user name is given (or hidden, where the family says so); else
    // the user name.
    BOOL OnInitDialog() override {
        Family::Dialog::OnInitDialog();
        form_.show_fields(*this, ids_);
        const bool user_name_given = Family::password_first_without_user_name
                                         ? form_.user_name_hidden || !form_.user_name.empty()
                                         : !form_.user_name.empty();
        if (!form_.password_hidden && user_name_given) {
            CWnd* field = this->GetDlgItem(ids_.password);
            this->GotoDlgCtrl(field);
            if (field) field->SendMessage(EM_SCROLLCARET, 0, 0);
        } else {
            this->GotoDlgCtrl(this->GetDlgItem(ids_.user_name));
        }
        update_ok();
        return FALSE;
    }

    void OnOK() override {
        if (!control_enabled(*this, IDOK) || !this->UpdateData(TRUE) || !form_.ok_allowed()) return;
        this->EndDialog(form_.ok_result());
    }

    void OnFieldChange() { update_ok(); }

private:
    void update_ok() {
        this->UpdateData(TRUE);
        enable_control(*this, IDOK, form_.ok_allowed());
    }

    UserPasswordForm form_;
};

// The control ids of a password dialog's template: its text, the password
// field and, for a new password typed twice, the confirmation field with the
// string shown when the two differ (0: typed once).
struct PasswordIds {
    int text, password, confirmation;
    UINT mismatch;
};

// A password under a text, typed once or twice. Both fields start with the
// given password. Unless the flags allow an empty password, OK is enabled
// only while the password is not empty; with a confirmation that differs
// (exactly) OK shows the mismatch string and the dialog stays, else it ends
// with IDOK. The family's message map sends EN_CHANGE of the password field
// to OnPasswordChange.
template <class Family>
class PasswordDialog : public FamilyDialog<Family, PasswordIds> {
public:
    const vxlx::SecureU16String& password() const { return password_; }

protected:
    using FamilyDialog<Family, PasswordIds>::FamilyDialog;
    using FamilyDialog<Family, PasswordIds>::ids_;

    INT_PTR run_form(std::u16string_view text, const vxlx::SecureU16String& password,
                     DWORD flags) {
        text_ = text;
        password_ = password;
        confirmation_ = password;
        flags_ = flags;
        return this->DoModal();
    }

    const std::u16string& text() const { return text_; }

    void DoDataExchange(CDataExchange* exchange) override {
        DDX_Text(exchange, ids_.text, text_);
        exchange_field<Family>(exchange, ids_.password, password_);
        if (ids_.confirmation) exchange_field<Family>(exchange, ids_.confirmation, confirmation_);
    }

    BOOL OnInitDialog() override {
        Family::Dialog::OnInitDialog();
        update_ok();
        return TRUE;
    }

    void OnOK() override {
        if (!control_enabled(*this, IDOK) || !this->UpdateData(TRUE) || !ok_allowed()) return;
        if (ids_.confirmation && password_.view() != confirmation_.view()) {
            Family::show_message(ids_.mismatch);
            return;
        }
        this->EndDialog(IDOK);
    }

    void OnPasswordChange() { update_ok(); }

private:
    bool empty_allowed() const { return (flags_ & empty_password_allowed) != 0; }
    bool ok_allowed() const { return empty_allowed() || !password_.empty(); }

    // With an empty password allowed OK keeps the state the template gave it.
    void update_ok() {
        this->UpdateData(TRUE);
        if (!empty_allowed()) enable_control(*this, IDOK, !password_.empty());
    }

    std::u16string text_;
    vxlx::SecureU16String password_;
    vxlx::SecureU16String confirmation_;
    DWORD flags_ = 0;
};

// The ids of a token insert dialog: its text, and the strings "insert token
// %s" and "insert token %s into reader %s".
struct TokenInsertIds {
    int text;
    UINT insert_token, insert_token_into_reader;
};

// Asks for a token by name, and for the reader when one is named. With a
// result word, which the caller's other thread writes while the dialog
// shows, the dialog looks at it every 100 ms and ends with its value once it
// is not 0; without one only OK (IDOK, the controls not read) and Cancel end
// it. The family's message map sends WM_TIMER to OnTimer.
template <class Family>
class TokenInsertDialog : public FamilyDialog<Family, TokenInsertIds> {
public:
    const std::u16string& text() const { return text_; }

protected:
    using FamilyDialog<Family, TokenInsertIds>::FamilyDialog;
    using FamilyDialog<Family, TokenInsertIds>::ids_;

    INT_PTR run_form(std::u16string_view token_name, const WCHAR* reader_name, INT* result_word) {
        const std::u16string token(token_name);
        text_ = reader_name ? win32::format_wide(
                                  Family::load_string(ids_.insert_token_into_reader).c_str(),
                                  token.c_str(), reader_name)
                            : win32::format_wide(Family::load_string(ids_.insert_token).c_str(),
                                                 token.c_str());
        result_word_ = result_word;
        return this->DoModal();
    }

    void DoDataExchange(CDataExchange* exchange) override { DDX_Text(exchange, ids_.text, text_); }

    BOOL OnInitDialog() override {
        Family::Dialog::OnInitDialog();
        if (result_word_) this->SetTimer(poll_timer, poll_period_ms);
        if constexpr (Family::token_prompt_centred) this->CenterWindow();
        return TRUE;
    }

    void OnOK() override { this->EndDialog(IDOK); }

    void OnTimer(UINT_PTR id) {
        if (id != poll_timer || !result_word_) return;
        // The caller's other thread writes the word while this one reads it.
        const INT value = std::atomic_ref<INT>(*result_word_).load();
        if (value == 0) return;
        this->KillTimer(poll_timer);
        this->EndDialog(value);
    }

private:
    static constexpr UINT_PTR poll_timer = 1;
    static constexpr UINT poll_period_ms = 100;

    std::u16string text_;
    INT* result_word_ = nullptr;
};

// The ids of a countdown dialog: its text and the strings of the text.
struct CountdownIds {
    int text;
    CountdownStrings strings;
};

// Counts the logon lock-out down a second at a time: the text at the start
// and after every tick; the tick that reaches 0 (a countdown from 0 ends at
// its first tick) ends the dialog with IDOK. The family's message map sends
// WM_TIMER to OnTimer.
template <class Family>
class CountdownDialog : public FamilyDialog<Family, CountdownIds> {
protected:
    using FamilyDialog<Family, CountdownIds>::FamilyDialog;
    using FamilyDialog<Family, CountdownIds>::ids_;

    // True when the `seconds` ran out, false when the dialog ended otherwise.
    bool run_countdown(std::int64_t seconds) {
        remaining_ = seconds;
        return this->DoModal() == IDOK;
    }

    BOOL OnInitDialog() override {
        Family::Dialog::OnInitDialog();
        show_countdown();
        this->SetTimer(countdown_timer, countdown_period_ms);
        this->CenterWindow();
        return TRUE;
    }

    void OnTimer(UINT_PTR id) {
        if (id != countdown_timer) return;
        if (remaining_ > 0) --remaining_;
        show_countdown();
        if (remaining_ > 0) return;
        this->KillTimer(countdown_timer);
        this->EndDialog(IDOK);
    }

private:
    static constexpr UINT_PTR countdown_timer = 1;
    static constexpr UINT countdown_period_ms = 1000;

    void show_countdown() {
        const std::u16string text = countdown_text(remaining_, ids_.strings, Family::load_string);
        if (CWnd* control = this->GetDlgItem(ids_.text)) control->SetWindowText(text.c_str());
    }

    std::int64_t remaining_ = 0;
};

}  // namespace prompt_forms
