#pragma once
// CVxLxKrdTab4 (dialog 3912, "Backup and Recovery"): the console page whose
// Backup Keys button runs the recovery backup wizard for the local medium.
// The button and its texts are enabled while the machine has an
// installation (any activation state but 0); the page looks again each time
// it is shown and when a drive's conversion ends. The online service's
// Register, Manage and Learn More buttons stay hidden, as the template has
// them.

#include <cstdint>
#include <memory>
#include <string>

#include "mfc/gdi.h"
#include "pages/status_page.h"

class CVxLxKrdClientHost;
class VXLX_crypt_status_monitor;
namespace vxlx {
class ClientManagerOps;
}

// Registry values of the online service's pages, under HKLM\VXLX_PRODUCT_KEY
// (REG_SZ; longer texts are cut, another type or none gives the default).
inline constexpr char16_t VXLX_MANAGE_ACCOUNT_URL[] = u"ManageAccountUrl";
inline constexpr char16_t VXLX_REGISTER_INFO_URL[] = u"RegisterInfoUrl";
inline constexpr char16_t VXLX_DEFAULT_MANAGE_ACCOUNT_URL[] =
    u"https://recovery-service.invalid/manage";
inline constexpr char16_t VXLX_DEFAULT_REGISTER_INFO_URL[] =
    u"https://recovery-service.invalid/register";
inline constexpr std::size_t VXLX_SERVICE_URL_CHARS = 1024;

class CVxLxKrdTab4 : public VXLX_status_page {
public:
    // All three are borrowed and may be null (outside the application's
    // run): the page then counts as not activated and shows no errors.
    CVxLxKrdTab4(CVxLxKrdClientHost* host, vxlx::ClientManagerOps* manager,
                 VXLX_crypt_status_monitor* monitor);

    // The page factory's row of kind 3912.
    static std::unique_ptr<VXLX_console_page> make(const VXLX_page_context& context);

    const std::u16string& account_address() const { return account_address_; }

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    void on_status_message() override;
    void OnBackupKeys();
    void OnRegister();
    void OnManage();
    void OnLearnMore();

    DECLARE_MESSAGE_MAP()

private:
    void make_title_font();
    // Enables Backup Keys and its texts while an installation exists.
    void refresh();
    // Mode 1: the local backup; 2: the online service's pages. Failures, and
    // the wizard's own end other than Finish, go to the host's error display.
    void run_backup_wizard(DWORD mode);

    CFont bold_font_;
    std::uint8_t progress_letter_;
    std::u16string account_address_;
};

// The text of the product's registry value `name` (at most
// VXLX_SERVICE_URL_CHARS characters), or `fallback`.
std::u16string VXLX_read_service_url(const char16_t* name, const char16_t* fallback);
