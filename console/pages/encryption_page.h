#pragma once
// CVxLxKrdTab2 (3202, "Encryption Management" in the administrator console,
// "Encryption Status" elsewhere): the activation state with its icon, the
// fixed drives with their encryption state and, while the service converts
// a drive, a progress bar, the percentage and the time remaining. The
// administrator console offers Change Encryption and the TPM check box; the
// other consoles only show.
//
// Made by the console's page procedure at WM_INITDIALOG and ended at
// WM_NCDESTROY; listed in the crypt status monitor from OnInitDialog to
// WM_DESTROY and updated from its status messages on the page's thread.
// Client manager and driver errors are traced and swallowed: empty tables,
// state 0, a block without a conversion.

#include <string>

#include "crypt_status.h"
#include "drive_lists.h"
#include "mfc/controls.h"
#include "mfc/gdi.h"
#include "page_factory.h"
#include "status_page.h"

inline constexpr int VXLX_IDC_STATE_TEXT = 3203;
inline constexpr int VXLX_IDC_CHANGE_ENCRYPTION = 3221;
inline constexpr int VXLX_IDC_SETUP = 3222;
inline constexpr int VXLX_IDC_PERCENT_TEXT = 3242;
inline constexpr int VXLX_IDC_DRIVE_LIST = 3259;
inline constexpr int VXLX_IDC_TIME_TEXT = 3268;
inline constexpr int VXLX_IDC_DRIVE_STATUS_LABEL = 3289;
inline constexpr int VXLX_IDC_DRIVE_ENCRYPTION_LABEL = 3290;
inline constexpr int VXLX_IDC_STATE_ICON = 3291;
inline constexpr int VXLX_IDC_USE_ADMIN_CONSOLE = 7017;
inline constexpr int VXLX_IDC_PROGRESS = 11013;
inline constexpr int VXLX_IDC_TPM = 58000;

// Icons of the state and of the drive rows (image 0 and 1): the drive
// lists' volume icon, and the encrypted one.
inline constexpr UINT VXLX_IDI_NOT_ENCRYPTED = VXLX_IDI_VOLUME;
inline constexpr UINT VXLX_IDI_ENCRYPTED = 3211;

class CVxLxKrdTab2 : public VXLX_status_page {
public:
    explicit CVxLxKrdTab2(const VXLX_page_context& context);
    ~CVxLxKrdTab2() override;

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnSetActive() override;
    void on_status_message() override;
    void OnChangeEncryption();
    void OnTpm();
    void OnSetup();

    DECLARE_MESSAGE_MAP()

private:
    void make_bold_font();
    void fill_drive_list();
    void hide_by_access();
    void set_up_tpm_box();
    void refresh_activation_state();
    void update_drive_states(const VXLX_crypt_status& block, std::uint8_t converting, bool encrypt);
    void update_progress(bool full);
    void show_progress(bool shown);

    CButton change_button_;
    CButton tpm_box_;
    CStatic state_icon_;
    CProgressCtrl progress_;
    CListCtrl drives_;
    std::u16string state_text_;
    std::u16string time_text_;
    std::u16string percent_text_;
    CImageList images_;
    CFont bold_font_;
    VXLX_crypt_status previous_ = VXLX_idle_crypt_status();
    long long last_state_ = -1;
};

// The host console program and its command line (the quoted program path,
// then the argument) from BinDir of HKLM\Software\Orbisent\Applications;
// false when the key does not open or BinDir is no terminated text of 1 to
// 260 characters without a quote.
bool VXLX_admin_console_command(std::u16string& program, std::u16string& command_line);
