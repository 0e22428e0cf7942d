#pragma once
// The prompts' dialogs: user name and password (905, also the password-only
// and user-name-only prompts), new password (907), token insert (908) and
// the logon time-out countdown (909). Each object lives for one run on its
// export's stack. Entered texts are at most 255 characters, so they and a
// terminator fit the callers' 256-character buffers.

#include <string>

#include "vx_dialog.h"
#include "vxlx/secure.h"

namespace vxui {

// The most characters a field takes (a caller's buffer holds one more).
inline constexpr int field_limit = 255;

// Flags of the password prompts.
inline constexpr DWORD show_change_password = 0x1;
inline constexpr DWORD empty_password_allowed = 0x40000;

}  // namespace vxui

class CUserPasswordDlg : public CVxDialog {
public:
    explicit CUserPasswordDlg(CWnd* parent);

    // A null text hides its field; the texts given are the fields' first
    // contents. 1 OK, 3 OK with Change password ticked, 2 Cancel, else what
    // the run gave.
    INT_PTR Run(DWORD reserved, std::u16string_view message, const vxlx::SecureU16String* password,
                const std::u16string* user_name, DWORD flags);

    const vxlx::SecureU16String& password() const { return password_; }
    const std::u16string& user_name() const { return user_name_; }

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnFieldChange();

    DECLARE_MESSAGE_MAP()

private:
    bool ok_allowed() const;
    void update_ok();

    vxlx::SecureU16String password_;
    std::u16string user_name_;
    std::u16string message_;
    int change_password_ = 0;
    DWORD flags_ = 0;
    bool user_name_hidden_ = false;
    bool password_hidden_ = false;
};

class CNewPasswordDlg : public CVxDialog {
public:
    explicit CNewPasswordDlg(CWnd* parent);

    // Both fields start with `password`. 1 OK (the two entries matched), 2
    // Cancel, else what the run gave.
    INT_PTR Run(DWORD reserved, const vxlx::SecureU16String& password, std::u16string_view message,
                DWORD flags);

    const vxlx::SecureU16String& password() const { return password_; }

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnPasswordChange();

    DECLARE_MESSAGE_MAP()

private:
    void update_ok();

    vxlx::SecureU16String password_;
    vxlx::SecureU16String confirmation_;
    std::u16string message_;
    DWORD flags_ = 0;
};

class CTokenInsertDlg : public CVxDialog {
public:
    explicit CTokenInsertDlg(CWnd* parent);

    // With `polled`, the dialog ends with the value once it is non-zero
    // (looked at every 100 ms); without, only OK (1) and Cancel (2) end it.
    INT_PTR Run(std::u16string_view token_name, const WCHAR* reader_name, INT* polled);

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnTimer(UINT_PTR id);

    DECLARE_MESSAGE_MAP()

private:
    std::u16string prompt_;
    INT* polled_ = nullptr;
};

class CLogonTimeoutDlg : public CVxDialog {
public:
    explicit CLogonTimeoutDlg(CWnd* parent);

    // Counts `minutes` down a second at a time; 1 when it ran out, 0 when
    // the dialog ended otherwise. Under a Winlogon dispatch, Winlogon's
    // input time-out is set 120 seconds longer than the countdown first.
    int Run(DWORD minutes);

    // The countdown's text for `remaining` seconds.
    static std::u16string countdown_text(DWORD remaining);

protected:
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR id);

    DECLARE_MESSAGE_MAP()

private:
    void show_countdown();

    DWORD remaining_ = 0;
};
