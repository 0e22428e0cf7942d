#pragma once
// CVxLxKrdTab5, the drive-selection page the plug-in adds to the suite's setup
// wizard (dialog 5016): the administrator checks the fixed drives to encrypt
// and one removable device for the recovery file. The page tests that device
// (offering to format it or free room on it), moves an earlier recovery file
// on it aside and keeps the choices in the DOPT value, where the domain
// service reads them when it activates. It activates nothing itself.
//
// The wizard's page procedure makes the object on the page window's first
// message and hands it every message after (page_factory.h); everything runs
// on the host's user-interface thread.

#include <functional>
#include <string>

#include "disk/driver_interface.h"
#include "mfc/controls.h"
#include "mfc/gdi.h"
#include "metafile.h"
#include "page_factory.h"
#include "wizard_serializer.h"

class CVxLxKrdClientHost;
class VXLX_trace_scope;

// Controls of dialog 5016.
inline constexpr int VXLX_IDC_VOLUME_LIST = 4030;
inline constexpr int VXLX_IDC_DEVICE_LIST = 11001;
inline constexpr int VXLX_IDC_SELECTION_TITLE = 58001;
inline constexpr int VXLX_IDC_SELECTION_PICTURE = 7002;
inline constexpr int VXLX_IDC_VOLUME_LABEL = 7004;
inline constexpr int VXLX_IDC_DEVICE_LABEL = 7005;
inline constexpr int VXLX_IDC_REFRESH = 7016;
// The picture beside the lists ("Metafiles" resource).
inline constexpr UINT VXLX_IDR_SELECTION_PICTURE = 5005;
// The timer a device change or Refresh starts: one rebuild a second after
// the last of a burst.
inline constexpr UINT_PTR VXLX_DEVICE_TIMER = 1;
inline constexpr UINT VXLX_DEVICE_TIMER_MS = 1000;

// Failures of the page's own steps.
inline constexpr std::uint32_t VXLX_ERROR_NO_RECOVERY_DEVICE = 0xE0800013;

// What the page reaches outside its window; tests give scripted ones.
struct VXLX_drive_selection_seams {
    // Tests a recovery device (Vxlx_test_drive_state's contract).
    std::function<DWORD(WCHAR letter, ULONGLONG& free_bytes, std::u16string& file_system)>
        test_drive;
    // Where the device list asks the driver for USB disks (borrowed).
    VXLX_driver_device* device;
};
// Vxlx_test_drive_state and the platform's driver device.
VXLX_drive_selection_seams VXLX_platform_drive_selection_seams();

class CVxLxKrdTab5 : public VXLX_console_page {
    DECLARE_DYNCREATE(CVxLxKrdTab5)
public:
    // The application's host and manager (dynamic creation).
    CVxLxKrdTab5();
    // `context`'s host and manager are borrowed; a null manager leaves the
    // drive list empty, a null host shows no list errors.
    explicit CVxLxKrdTab5(const VXLX_page_context& context,
                          VXLX_drive_selection_seams seams = VXLX_platform_drive_selection_seams());
    ~CVxLxKrdTab5() override;

    const VXLX_wizard_serializer& options() const { return options_; }
    // The chosen recovery device: zero or one letter.
    const std::u16string& selection() const { return selection_; }

protected:
    // Fonts and brush from the host's rendering settings, the device list,
    // the picture, the checks and choice DOPT names, the wizard's buttons.
    BOOL OnInitDialog() override;
    // The sheet's notifications (PSN_SETACTIVE, PSN_WIZNEXT, PSN_APPLY,
    // PSN_WIZBACK, PSN_KILLACTIVE) and PSM_APPLY; the rest through the
    // message map. Answers go back the dialog-procedure way (DWLP_MSGRESULT).
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;

    void OnItemchangedDisks(NMHDR* header, LRESULT* result);
    void OnItemchangedVolumes(NMHDR* header, LRESULT* result);
    LRESULT OnDevChange(WPARAM event, LPARAM data);
    void OnRefresh();
    void OnTimer(UINT_PTR id);
    HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT control_type);

    DECLARE_MESSAGE_MAP()

private:
    // PSM_SETWIZBUTTONS to the sheet: Back and Next with one device chosen,
    // else Back.
    void set_wizard_buttons();
    // The letter of the chosen device once it can take the recovery file;
    // asks for a medium, or offers formatting, until it can or the
    // administrator cancels (VXLX_ERROR_USER_CANCELLED).
    WCHAR handle_recovery_drive();
    // The lists' state into DOPT after every change; failures traced only.
    void update_registry();
    // The keyboard layout in use into the record.
    void take_active_keyboard_layout(const VXLX_trace_scope& scope);
    // 0 moves on, -1 stays.
    LRESULT OnWizardNext();
    LRESULT on_set_active();
    bool apply_allowed();

    void make_fonts();
    void fill_devices();
    void fill_volumes();
    // Checks `letters` in `list` without the page reacting to its own change.
    void check(CListCtrl& list, std::u16string_view letters);
    LRESULT answer(LRESULT result);

    CVxLxKrdClientHost* host_;
    vxlx::ClientManagerOps* manager_;
    VXLX_drive_selection_seams seams_;
    VXLX_wizard_serializer options_;
    std::u16string selection_;
    CListCtrl devices_;
    CListCtrl volumes_;
    CImageList volume_images_;
    CFont page_font_;
    CFont label_font_;
    CFont title_font_;
    CBrush brush_;
    VXLX_metafile picture_;
    // Set while the page changes a list itself, whose notifications are then
    // not the administrator's.
    bool own_change_ = false;
};

// The page's row of the page factory (kind VXLX_PAGE_SETUP_WIZARD).
std::unique_ptr<VXLX_console_page> VXLX_make_drive_selection_page(const VXLX_page_context& context);
