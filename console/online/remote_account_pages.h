#pragma once
// The later online pages: CWizRemotePwdInfo takes a new account's password
// and two memorable questions with their answers and creates the account;
// CWizRemoteActivate takes the activation code the service mailed and
// activates the account; CWizRemoteFinish is the closing page, which the
// wizard builds but never adds to its sheet.

#include <array>
#include <string>

#include "hex_digit_edit.h"
#include "online/online_page.h"
#include "vxlx/secure.h"

class CWizRemotePwdInfo : public CIronholdPage {
    DECLARE_DYNAMIC(CWizRemotePwdInfo)
public:
    explicit CWizRemotePwdInfo(CIronholdSession& session);

protected:
    // A new account only.
    BOOL OnSetActive() override;
    LRESULT OnWizardBack() override { return 0; }
    LRESULT OnWizardNext() override;
    void DoDataExchange(CDataExchange* exchange) override;

    // false: fills both question lists from the session (the first
    // question chosen in the first, the last in the second). true: checks
    // the page, the focus on the field at fault, and hands the password,
    // questions and answers to the session; the page's copies are wiped.
    bool check_password_page(bool check);

    void on_reply(DWORD type, DWORD code, const std::u16string& message) override;
    void on_timed_out() override;
    // The page answers only the Help command: F1 opens nothing.
    BOOL OnHelpInfo(HELPINFO*) { return FALSE; }

    DECLARE_MESSAGE_MAP()

private:
    // The list's chosen text, empty when none is.
    static std::u16string chosen(const CComboBox& list);
    bool fail(UINT message, int focus);
    void wipe_entries();

    CComboBox questions1_, questions2_;
    vxlx::SecureU16String password_, confirm_, answer1_, answer2_;
    std::u16string question1_, question2_;
};

class CWizRemoteActivate : public CIronholdPage {
    DECLARE_DYNAMIC(CWizRemoteActivate)
public:
    static constexpr int group_chars = 4;

    explicit CWizRemoteActivate(CIronholdSession& session);

protected:
    BOOL OnInitDialog() override;
    // An account not activated yet.
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    void DoDataExchange(CDataExchange* exchange) override;

    // true: four full groups become the session's activation code; false:
    // shows the groups.
    bool check_code(bool check);

    void on_reply(DWORD type, DWORD code, const std::u16string& message) override;
    void on_timed_out() override;
    void OnGroupChange();
    // Forwarded by the groups: a code of more than 18 characters spreads
    // over the four groups (the separators skipped whatever they are).
    LRESULT OnPaste(WPARAM wparam, LPARAM lparam);

    DECLARE_MESSAGE_MAP()

private:
    // Back only until each group holds four characters.
    void update_buttons();

    std::array<CVxLxHexDigitEdit, 4> group_edits_;
    std::array<vxlx::SecureU16String, 4> groups_;
};

class CWizRemoteFinish : public CVxLxWizardPage {
    DECLARE_DYNAMIC(CWizRemoteFinish)
public:
    explicit CWizRemoteFinish(CIronholdSession& session);

protected:
    BOOL OnSetActive() override;
    BOOL OnWizardFinish() override { return TRUE; }
};
