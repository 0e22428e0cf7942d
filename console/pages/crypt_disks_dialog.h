#pragma once
// CCryptDisksDialog (3204, "Change Encryption"): the fixed drives with a
// check box each; OK makes the checked ones the drives to encrypt (whole
// partitions) and leaves the others to be decrypted; a drive it could not
// list keeps its entry of the crypt letter table. A drive being
// converted shows which way; the recovery partition and the recovery and
// tool volumes are listed only while targeted or converted.
//
// Modal, on the calling page's thread. A failure to read the drives is
// shown through the client host and cancels the dialog; a failure to write
// them is shown and the dialog still closes with OK.

#include "console_dialog.h"
#include "drive_rows.h"
#include "mfc/controls.h"
#include "page_factory.h"

inline constexpr UINT VXLX_IDD_CRYPT_DISKS = 3204;
inline constexpr int VXLX_IDC_CRYPT_DISK_LIST = 11001;

class CCryptDisksDialog : public CVxLxKrdDialog {
public:
    // The context's objects are borrowed; its host shows the errors.
    explicit CCryptDisksDialog(const VXLX_page_context& context, CWnd* parent = nullptr);

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    void OnOK() override;

private:
    // Rebuilds the rows; a failed read is shown and ends the dialog with
    // Cancel once the rows of what was read are in.
    void fill();
    void show_error(std::uint32_t code);

    VXLX_page_context context_;
    CListCtrl list_;
    VXLX_crypt_letter_table table_{};  // as read when the rows were made
};
