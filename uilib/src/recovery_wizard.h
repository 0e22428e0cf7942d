#pragma once
// The recovery wizard: the type page (machine or user recovery), the code
// page (the challenge and the identifiers the administrator needs) and the
// response page (the administrator's answer, line by line). Without a
// Winlogon dispatch the wizard is a font sheet on the caller's thread;
// under one, a hidden container dialog runs through Winlogon while the
// wizard runs on a worker thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "mfc/gdi.h"
#include "mfc/property_sheet.h"
#include "recovery/masked_edit.h"
#include "recovery/recovery_codes.h"
#include "vx_dialog.h"
#include "vxlx/secure.h"
#include "vxui/recovery_client.h"

// One run's state, on the export's stack; its outputs are written only
// after the run. The clear challenge keys the response's decryption, so it
// is wiped when the run's state goes.
struct VXUI_recovery_context {
    VXUI_recovery_context() = default;
    VXUI_recovery_context(const VXUI_recovery_context&) = delete;
    VXUI_recovery_context& operator=(const VXUI_recovery_context&) = delete;
    ~VXUI_recovery_context() { vxlx::secure_zero(&challenge, sizeof challenge); }

    VXUI_recovery_client* client = nullptr;
    std::uint32_t result = 0;         // the response type once Finish decoded a response
    std::uint32_t recovery_type = 0;  // 0 machine, 1 user
    VXLX_auth_data* receiver = nullptr;
    std::uint32_t id = 0;             // machine or user id
    std::uint32_t extra = 0;          // from a type-3 response
    VXUI_recovery_challenge challenge{};  // in clear
    // Counts the challenges made, so that response lines typed for an
    // earlier one are never decoded under its successor.
    std::uint32_t challenges_made = 0;
};

// What every page shares: the context, the banner, the wizard's buttons
// and the error box.
class CRecoveryPage : public CPropertyPage {
public:
    CRecoveryPage(UINT template_id, VXUI_recovery_context& context);

protected:
    BOOL OnInitDialog() override;
    // The banner across the page's width, its proportions kept.
    void stretch_banner();
    void set_buttons(DWORD flags);
    // Message `id` (or the code and its description) owned by the sheet.
    void show_message(UINT id);
    void show_error(std::uint32_t code);
    // The bold fixed-pitch font the codes are shown in.
    void make_code_font();
    void OnClose();
    void OnDestroy();

    VXUI_recovery_context& context_;
    CFont code_font_;

    DECLARE_MESSAGE_MAP()

private:
    CBitmap banner_;
};

class CRecoveryTypeDlg : public CRecoveryPage {
public:
    explicit CRecoveryTypeDlg(VXUI_recovery_context& context);

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    void OnRecoveryType();

    DECLARE_MESSAGE_MAP()

private:
    void enable_user_name();

    std::u16string user_name_;
    int recovery_type_ = 0;
    std::u16string information_;
};

class CRecoveryCodeDlg : public CRecoveryPage {
public:
    explicit CRecoveryCodeDlg(VXUI_recovery_context& context);

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;

private:
    void show_challenge();
    // After a failed challenge: nothing shown, nothing remembered, and the
    // user kept off the response page.
    void clear_challenge();
    void fill_ids();

    CListCtrl ids_;
    std::u16string challenge_;
    // The challenge shown was made for these.
    int last_type_ = -1;
    std::uint32_t last_length_ = 0;
    std::uint32_t last_id_ = 0;
};

class CRecoveryResponseDlg : public CRecoveryPage {
public:
    explicit CRecoveryResponseDlg(VXUI_recovery_context& context);

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnWizardFinish() override;
    void OnEnter();
    void OnLineSelected();

    DECLARE_MESSAGE_MAP()

private:
    void show_line_number(int index);
    void post_buttons();

    CListBox lines_;
    CMaskedEdit edit_;
    int line_limit_ = static_cast<int>(VXUI_RESPONSE_MAX_LINES);
    // The lines belong to a challenge for these.
    int last_type_ = -1;
    std::uint32_t last_length_ = 0;
    std::uint32_t last_id_ = 0;
    std::uint32_t last_challenge_ = 0;  // the context's count when the lines began
    bool last_line_entered_ = false;
};

// The three pages, made together.
struct VXUI_recovery_pages {
    explicit VXUI_recovery_pages(VXUI_recovery_context& context)
        : type(context), code(context), response(context) {}
    CRecoveryTypeDlg type;
    CRecoveryCodeDlg code;
    CRecoveryResponseDlg response;
};

// The registered message that carries a wizard's end (wParam: 2 or
// 12325) between the sheet and the container, both ways.
UINT recovery_container_message();

// The wizard under a Winlogon dispatch, on the worker thread: Cancel ends
// it with 2, an agreed Finish with 12325, the registered message with its
// wParam; each end is posted to the container too.
class CRecoverySheet : public CPropertySheet {
public:
    explicit CRecoverySheet(HWND container);
    void EndWizard(int result);
    // Ends the wizard from another thread, whether or not its window is up
    // yet: a sheet that comes up afterwards ends at once.
    void Stop();

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
    LRESULT OnContainerMessage(WPARAM wparam, LPARAM lparam);

    DECLARE_MESSAGE_MAP()

private:
    HWND container_;
    std::atomic<bool> stopping_{false};
    std::atomic<HWND> window_{nullptr};
};

// The hidden dialog Winlogon runs while the sheet runs on a worker thread;
// its end (Cancel, Finish, Winlogon's own) ends the sheet, and its
// destruction waits for the worker.
class CRecoveryContainerDlg : public CVxDialog {
public:
    CRecoveryContainerDlg(CWnd* parent, VXUI_recovery_context* context);
    ~CRecoveryContainerDlg() override;

protected:
    BOOL OnInitDialog() override;
    LRESULT OnHide(WPARAM, LPARAM);
    LRESULT OnWizardEnded(WPARAM wparam, LPARAM);
    void OnDestroy();

    DECLARE_MESSAGE_MAP()

private:
    void stop_sheet();

    VXUI_recovery_context* context_;
    std::unique_ptr<CRecoverySheet> sheet_;
    std::unique_ptr<VXUI_recovery_pages> pages_;
    HANDLE sheet_ended_ = nullptr;  // manual-reset, set when the sheet's loop is over
    std::thread worker_;
};
