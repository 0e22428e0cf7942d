#pragma once
// CWizRemoteStart: the first online page. The user creates a new account
// (on to the personal details), signs in to an existing one (login, then
// the memorable questions and the account's details from the service) or,
// in the local-then-online mode, leaves the service out.

#include <string>

#include "online/online_page.h"
#include "vxlx/secure.h"

class CWizRemoteStart : public CIronholdPage {
    DECLARE_DYNAMIC(CWizRemoteStart)
public:
    // The radio group's choices.
    static constexpr int choice_none = -1;
    static constexpr int choice_new_account = 0;
    static constexpr int choice_existing_account = 1;
    static constexpr int choice_local_only = 2;

    explicit CWizRemoteStart(CIronholdSession& session);

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    void DoDataExchange(CDataExchange* exchange) override;

    void on_reply(DWORD type, DWORD code, const std::u16string& message) override;
    void on_timed_out() override;

    // Reads the controls; the choices follow `enable`, the sign-in fields
    // only while the existing account is chosen too.
    void update_controls(bool enable);
    void OnAccountChoice();
    void OnLocalOnly();

    DECLARE_MESSAGE_MAP()

private:
    // A failed exchange: the service's text or `id` with the code.
    void show_failure(const std::u16string& message, DWORD code);

    int choice_ = choice_none;
    std::u16string email_;
    vxlx::SecureU16String password_;
};
