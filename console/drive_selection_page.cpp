// The setup wizard's drive-selection page: its lists, the recovery device's
// test, and the activation options it keeps in DOPT.

#include "drive_selection_page.h"

#include <atomic>

#include "client_host.h"
#include "console_app.h"
#include "console_strings.h"
#include "drive_lists.h"
#include "drive_state.h"
#include "format_explore_dialog.h"
#include "mfc/app.h"
#include "mfc/module_state.h"
#include "ob_rendering.h"
#include "plugin_classes.h"
#include "recovery_backup.h"
#include "ui/controls.h"
#include "ui/device_change.h"
#include "ui/message_box.h"
#include "ui/property_sheets.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/text.h"
#include "vxlx/keyboard_layout.h"
#include "vxlx/recovery_file.h"
#include "win32/errors.h"
#include "win32/format.h"
#include "win32/registry.h"
#include "win32/system.h"

namespace {

constexpr UINT IDS_SELECT_REMOVABLE_DISK = 3;
constexpr UINT IDS_INSERT_MEDIA = 10;
constexpr UINT IDS_NO_DRIVES_SELECTED = 3015;
constexpr UINT IDS_ACTIVATION_ERROR = 57416;
constexpr UINT IDS_KEEP_RECOVERY_DRIVE = 57432;
// An error description as the client host gives it (1023 characters).
constexpr DWORD description_chars = 1024;

// update_registry's nesting: its boxes and dialogs pump messages in which the
// lists can notify again, and an inner run would ask its questions twice.
std::atomic<int> update_nesting{0};

// The count before the add decides: the first guard sees 0 and is outermost, one made while it
// lives sees 1 and is not. The destructor takes the count back on every way out, a throw included,
// so a later change can be the outermost run again.
class NestingGuard {
public:
    NestingGuard() : outermost_(update_nesting.fetch_add(1) == 0) {}
    ~NestingGuard() { update_nesting.fetch_sub(1); }
    bool outermost() const { return outermost_; }

private:
    bool outermost_;
};

// The page moves an earlier recovery file aside without a status line.
class SilentProgress : public VXLX_recovery_progress_sink {
public:
    void show_progress(UINT) override {}
};

// Both callers run this only after handle_recovery_drive has accepted `letter`, so the device has
// passed its test by then.
void move_earlier_recovery_file(WCHAR letter) {
    SilentProgress silent;
    rename_existing_recovery_file(silent, vxlx::recovery_file_path(letter).c_str());
}

// DOPT = `text` (REG_SZ with its terminator), the key made when missing.
// VXLX_ERROR_NO_OPTIONS when the key cannot be had for writing or the value
// not written.
void write_options(const VXLX_trace_scope& scope, const std::u16string& text) {
    HKEY key = nullptr;
    // KEY_WOW64_64KEY picks the 64-bit registry view whatever the process is, so a 32-bit host is
    // not redirected to another key.
    const LSTATUS opened = RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_OPTIONS_KEY, 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_WRITE | KEY_WOW64_64KEY,
                                           nullptr, &key, nullptr);
    if (opened != ERROR_SUCCESS) {
        scope.print("Open key returns %X", static_cast<unsigned>(opened));
        VXLX_throw(VXLX_ERROR_NO_OPTIONS);
    }
    // The size is in bytes and counts the terminator: 10 characters give (10 + 1) * 2 = 22.
    const LSTATUS written =
        RegSetValueExW(key, VXLX_OPTIONS_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    // Closed before the result is looked at, so the throw below leaves no open key behind.
    RegCloseKey(key);
    if (written != ERROR_SUCCESS) {
        scope.print("Set key val returns %X", static_cast<unsigned>(written));
        VXLX_throw(VXLX_ERROR_NO_OPTIONS);
    }
}

// A font of the rendering settings on the base of `title`'s current font.
LOGFONTW rendering_font(const LOGFONTW& title, const std::u16string& face, DWORD points,
                        LONG weight, HWND window) {
    // Fields not set below, such as italics, keep the title's values; they are zero when the page
    // has no title font to read.
    LOGFONTW font = title;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfQuality = PROOF_QUALITY;
    font.lfClipPrecision = CLIP_STROKE_PRECIS;
    font.lfWeight = weight;
    // LF_FACESIZE is 32, so at most 31 characters are taken. The copy adds no terminator; the
    // zeros filled in first supply it.
    const std::u16string_view name = std::u16string_view(face).substr(0, LF_FACESIZE - 1);
    std::fill(std::begin(font.lfFaceName), std::end(font.lfFaceName), u'\0');
    name.copy(font.lfFaceName, name.size());
    const HDC dc = GetDC(window);
    // A negative height asks for a character height instead of a cell height. 10 points at 96 dots
    // per inch are 10 * 96 / 72, rounded to 13, so the height is -13.
    font.lfHeight = -MulDiv(static_cast<int>(points), GetDeviceCaps(dc, LOGPIXELSY), 72);
    ReleaseDC(window, dc);
    return font;
}

}  // namespace

VXLX_drive_selection_seams VXLX_platform_drive_selection_seams() {
    return {Vxlx_test_drive_state, &VXLX_platform_driver_device()};
}

IMPLEMENT_DYNCREATE(CVxLxKrdTab5, CDialog)

BEGIN_MESSAGE_MAP(CVxLxKrdTab5, CDialog)
    ON_NOTIFY(LVN_ITEMCHANGED, VXLX_IDC_DEVICE_LIST, &CVxLxKrdTab5::OnItemchangedDisks)
    ON_NOTIFY(LVN_ITEMCHANGED, VXLX_IDC_VOLUME_LIST, &CVxLxKrdTab5::OnItemchangedVolumes)
    ON_NOTIFY(HDN_ITEMCHANGED, VXLX_IDC_VOLUME_LIST, &CVxLxKrdTab5::OnItemchangedVolumes)
    ON_MESSAGE(WM_DEVICECHANGE, &CVxLxKrdTab5::OnDevChange)
    ON_BN_CLICKED(VXLX_IDC_REFRESH, &CVxLxKrdTab5::OnRefresh)
    ON_WM_TIMER()
    ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

CVxLxKrdTab5::CVxLxKrdTab5()
    : CVxLxKrdTab5(VXLX_page_context{VXLX_console_host(),
                                     VXLX_console_app() ? VXLX_console_app()->client_manager()
                                                        : nullptr,
                                     nullptr, false}) {}

CVxLxKrdTab5::CVxLxKrdTab5(const VXLX_page_context& context, VXLX_drive_selection_seams seams)
    : host_(context.client_host), manager_(context.client_manager), seams_(std::move(seams)) {}

CVxLxKrdTab5::~CVxLxKrdTab5() = default;

BOOL CVxLxKrdTab5::OnInitDialog() {
    VXLX_trace_scope scope("CVxLxKrdTab5::OnInitDialog");
    CDialog::OnInitDialog();
    // Both lists are attached before anything fills or checks them, as those steps work through
    // these two members.
    devices_.SubclassDlgItem(VXLX_IDC_DEVICE_LIST, this);
    volumes_.SubclassDlgItem(VXLX_IDC_VOLUME_LIST, this);
    make_fonts();
    const VXLX_ob_rendering rendering = VXLX_current_rendering();
    brush_.CreateSolidBrush(rendering.background_colour);
    scope.print("CreateBrush %x", static_cast<unsigned>(rendering.background_colour));
    // The devices must be listed before the stored letter is checked further down, since only a
    // listed device can carry a check.
    fill_devices();
    if (picture_.load(AfxGetResourceHandle(), VXLX_IDR_SELECTION_PICTURE))
        SendDlgItemMessageW(m_hWnd, VXLX_IDC_SELECTION_PICTURE, STM_SETIMAGE, IMAGE_ENHMETAFILE,
                            reinterpret_cast<LPARAM>(picture_.get()));

    // What was chosen last time; a value that is no record leaves the defaults.
    if (const auto stored = VXLX_read_options_text()) {
        try {
            options_.deserialize(stored->c_str());
        } catch (const VXLX_error&) {
            VXLX_swallow_current();
        }
    }
    check(volumes_, options_.get_drives());
    // A stored letter of 0 stands for no device and becomes an empty string below, not a string
    // holding a null character.
    const WCHAR stored_letter = win32::to_upper(options_.get_recovery_drive());
    check(devices_, stored_letter ? std::u16string(1, stored_letter) : std::u16string());
    // Read back from the list instead of taken from the record, so a stored device that is not
    // plugged in now does not count as chosen.
    selection_ = VXLX_checked_letters(devices_);
    set_wizard_buttons();
    return TRUE;
}

// The title's font is read before any window gets a new one, and all three fonts start from it.
// Windows given a font do not own it, so the fonts are members and live as long as the page.
void CVxLxKrdTab5::make_fonts() {
    const VXLX_ob_rendering rendering = VXLX_current_rendering();
    LOGFONTW title{};
    CWnd* title_window = GetDlgItem(VXLX_IDC_SELECTION_TITLE);
    CFont* current = title_window ? title_window->GetFont() : nullptr;
    if (current) current->GetLogFont(&title);

    // The page's own font keeps the title's weight; the label and title fonts below are made bold.
    LOGFONTW made = rendering_font(title, rendering.text_font, rendering.text_font_size,
                                   title.lfWeight, m_hWnd);
    page_font_.CreateFontIndirect(&made);
    SetFont(&page_font_);
    made = rendering_font(title, rendering.header_text_font, rendering.text_font_size, FW_BOLD,
                          m_hWnd);
    label_font_.CreateFontIndirect(&made);
    for (int id : {VXLX_IDC_VOLUME_LABEL, VXLX_IDC_DEVICE_LABEL})
        if (CWnd* label = GetDlgItem(id)) label->SetFont(&label_font_);
    made = rendering_font(title, rendering.header_text_font, rendering.header_font_size, FW_BOLD,
                          m_hWnd);
    title_font_.CreateFontIndirect(&made);
    if (title_window) title_window->SetFont(&title_font_);
}

void CVxLxKrdTab5::fill_devices() {
    own_change_ = true;
    if (host_) {
        VXLX_fill_removable_list(devices_, *host_, *seams_.device);
    } else {
        devices_.DeleteAllItems();
    }
    own_change_ = false;
}

void CVxLxKrdTab5::fill_volumes() {
    own_change_ = true;
    // A plain reset at the end would be missed when the missing manager or the fill throws, and
    // the page would then ignore every later change to its lists. The destructor clears the flag
    // on those ways out too.
    struct Restore {
        bool& flag;
        ~Restore() { flag = false; }
    } restore{own_change_};
    volumes_.DeleteAllItems();
    if (!manager_) VXLX_throw(ERROR_INVALID_FUNCTION);
    VXLX_fill_volume_list(*manager_, volumes_, volume_images_);
}

void CVxLxKrdTab5::check(CListCtrl& list, std::u16string_view letters) {
    // List notifications are sent, not posted: they reach the handlers before VXLX_check_letters
    // returns, so the flag need only be up around that one call.
    own_change_ = true;
    VXLX_check_letters(list, letters);
    own_change_ = false;
}

// A dialog procedure's own return value only says that the message was handled; the sheet reads
// the real answer from DWLP_MSGRESULT. answer(-1) therefore stores -1 and returns TRUE.
LRESULT CVxLxKrdTab5::answer(LRESULT result) {
    ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}

void CVxLxKrdTab5::set_wizard_buttons() {
    // The message is posted because on_set_active also comes here, while the sheet is still busy
    // with PSN_SETACTIVE and could overwrite buttons set at once.
    const DWORD buttons = selection_.size() == 1 ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK;
    ::PostMessageW(::GetParent(m_hWnd), PSM_SETWIZBUTTONS, 0, static_cast<LPARAM>(buttons));
}

LRESULT CVxLxKrdTab5::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == PSM_APPLY) return answer(apply_allowed() ? 1 : 0);
    // Anything that is not a notification gets code 0, which fails the range test below and goes
    // to the base class.
    const UINT code = message == WM_NOTIFY && lparam ? reinterpret_cast<const NMHDR*>(lparam)->code : 0;
    // Sheet codes count down from PSN_FIRST (-200) to PSN_QUERYCANCEL (-209), compared as
    // unsigned. LVN_ITEMCHANGED (-101) lies above that range and header codes (-300 and down)
    // below it, so both reach the message map.
    if (code > PSN_FIRST || code < PSN_QUERYCANCEL)
        return VXLX_console_page::WindowProc(message, wparam, lparam);
    // The sheet's notifications, each traced.
    VXLX_trace_scope scope("CVxLxKrdTab5::WindowProc");
    switch (code) {
    case PSN_SETACTIVE: scope.print("Got PSN_SETACTIVE"); return answer(on_set_active());
    case PSN_WIZNEXT: scope.print("Got PSN_WIZNEXT"); return answer(OnWizardNext());
    case PSN_APPLY:
        scope.print("Got PSN_APPLY");
        // Applying does the same work as Next, questions included; only the answer differs, with
        // -1 turned into the code that keeps the sheet on this page.
        return answer(OnWizardNext() == -1 ? PSNRET_INVALID_NOCHANGEPAGE : PSNRET_NOERROR);
    case PSN_WIZBACK:
        ::PostMessageW(::GetParent(m_hWnd), PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT);
        break;
    // FALSE lets the page lose the activation; the checks that can hold the wizard here are made
    // on Next and Apply.
    case PSN_KILLACTIVE: scope.print("Got PSN_KILLACTIVE"); return answer(FALSE);
    default: break;
    }
    return VXLX_console_page::WindowProc(message, wparam, lparam);
}

// Returning -1 makes the sheet pass over this page, 0 shows it.
LRESULT CVxLxKrdTab5::on_set_active() {
    VXLX_trace_scope scope("CVxLxKrdTab5::OnSetActive");
    // The state stays 0, which counts as not busy, when there is no manager or the query throws.
    DWORD state = 0;
    try {
        if (manager_) state = manager_->get_activation_state();
    } catch (const VXLX_error&) {
        VXLX_swallow_current();
    }
    // States 1 to 3 count as busy: 2 skips the page, 0 or 4 goes on to the VXLX_not_activating
    // test.
    const bool busy = state >= 1 && state <= 3;
    if (busy) scope.print("Warning: trying to activate/deactivate when state is %x", unsigned(state));
    if (busy || VXLX_not_activating()) {
        scope.print("Skipping Drive Selection page - not activating at this time");
        return -1;
    }
    // The choice is emptied and Next taken away before the refill, so Next comes back only once a
    // device is chosen.
    selection_.clear();
    set_wizard_buttons();
    // A failure is shown by its code but does not skip the page. If the device list throws, the
    // volume list is not refilled.
    try {
        fill_devices();
        fill_volumes();
    } catch (const VXLX_error& failure) {
        VXLX_swallow_current();
        AfxMessageBox(win32::format_wide(u"%08x", failure.code()).c_str());
    }
    return 0;
}

// Looks only at whether one device is chosen. The device itself is tested when PSN_APPLY runs
// OnWizardNext.
bool CVxLxKrdTab5::apply_allowed() {
    if (selection_.size() == 1) return true;
    AfxMessageBox(IDS_SELECT_REMOVABLE_DISK, MB_ICONWARNING);
    return false;
}

void CVxLxKrdTab5::OnItemchangedDisks(NMHDR*, LRESULT* result) {
    *result = 0;
    if (own_change_) return;
    VXLX_trace_scope scope("CVxLxKrdTab5::OnItemchangedDisks");
    std::u16string checked = VXLX_checked_letters(devices_);
    if (checked.size() > 1) {
        // One device at most: the one just checked is the one that is not
        // the current choice.
        const std::size_t fresh = checked.find_first_not_of(selection_);
        // With "E" chosen and F checked as well, the list gives "EF"; the first letter not in "E"
        // is at 1, leaving "F". If no letter is new, the first checked one is kept.
        checked = checked.substr(fresh == std::u16string::npos ? 0 : fresh, 1);
    }
    // Must be set before update_registry, whose device test reads selection_ and not the list.
    // With nothing checked that test throws, so DOPT keeps its last value.
    selection_ = checked;
    check(devices_, selection_);
    set_wizard_buttons();
    update_registry();
}

void CVxLxKrdTab5::OnItemchangedVolumes(NMHDR*, LRESULT* result) {
    *result = 0;
    if (own_change_) return;
    VXLX_trace_scope scope("CVxLxKrdTab5::OnItemchangedVolumes");
    set_wizard_buttons();
    // A change of volumes also goes through the device test, so it can raise the same questions as
    // a change of device.
    update_registry();
}

void CVxLxKrdTab5::update_registry() {
    VXLX_trace_scope scope("CVxLxKrdTab5::update_registry");
    const NestingGuard nesting;
    if (!nesting.outermost()) return;
    const std::u16string drives = VXLX_checked_letters(volumes_);
    const std::uint32_t code = VXLX_run_boundary([&] {
        // This comes first because it throws when no device is chosen or the administrator
        // cancels; the earlier recovery file, options_ and DOPT are then all left as they were.
        const WCHAR letter = handle_recovery_drive();
        move_earlier_recovery_file(letter);
        options_.set_recovery_drive(letter);
        options_.set_drives(drives);
        take_active_keyboard_layout(scope);
        write_options(scope, options_.serialize());
    });
    if (code) scope.print("rc = %08lX", static_cast<unsigned long>(code));
}

// The pre-boot environment maps keys by this layout: it must be the one the
// user types the password in now, never the record's default or an older one.
void CVxLxKrdTab5::take_active_keyboard_layout(const VXLX_trace_scope& scope) {
    // The record holds 16 bits, so the cast keeps the low half: 0x00010409 would become 0x0409.
    const auto layout = static_cast<std::uint16_t>(VXLX_active_keyboard_layout());
    options_.set_keyboard_layout(layout);
    scope.print("Serialising keyboard setting (from GetKeyboardLayoutName) %.4X", unsigned(layout));
}

WCHAR CVxLxKrdTab5::handle_recovery_drive() {
    VXLX_trace_scope scope("CVxLxKrdTab5::handle_recovery_drive");
    if (selection_.size() != 1) VXLX_throw(VXLX_ERROR_NO_RECOVERY_DEVICE);
    // The choice may change while a question pumps messages; the device
    // asked about stays the one tested.
    const WCHAR letter = selection_[0];
    scope.print("recovery drive is %C", static_cast<int>(letter));
    // Each pass tests the device afresh, so what the dialog or a new medium changed is verified,
    // not assumed. The loop ends only with a usable device or a throw.
    for (;;) {
        ULONGLONG free_bytes = 0;
        std::u16string file_system;
        const DWORD state = seams_.test_drive(letter, free_bytes, file_system);
        if (state == VXLX_DRIVE_USABLE) {
            scope.print("drive ok");
            return letter;
        }
        // Both states lead to the same dialog; its first argument tells it whether room or the
        // format is the trouble.
        if (state == VXLX_DRIVE_TOO_FULL || state == VXLX_DRIVE_NOT_FAT) {
            scope.print(state == VXLX_DRIVE_TOO_FULL ? "drive too full" : "wrong format");
            scope.print("showing format/explore dialog");
            // The free space goes over as two 32-bit halves, low first: 5 GiB (0x140000000) is
            // passed as 0x40000000 and 1.
            CFormatExplore dialog(state == VXLX_DRIVE_TOO_FULL, static_cast<char>(letter),
                                  static_cast<DWORD>(free_bytes),
                                  static_cast<DWORD>(free_bytes >> 32), this, host_);
            // A dialog that could not even be made (-1) would be asked for
            // again without end: it counts as a cancel.
            const INT_PTR ended = dialog.DoModal();
            if (ended == IDCANCEL || ended == -1) {
                scope.print("user aborted - throwing E_VX_GEN_USER_ABORTED");
                VXLX_throw(VXLX_ERROR_USER_CANCELLED);
            }
            continue;
        }
        // Every state other than the three handled above ends here and is treated as a missing
        // medium.
        scope.print("drive not present");
        const std::u16string text =
            win32::format_wide(VXLX_console_string(IDS_INSERT_MEDIA).c_str(), char16_t(letter));
        if (AfxMessageBox(text.c_str(), MB_RETRYCANCEL | MB_ICONWARNING) != IDRETRY) {
            scope.print("user aborted");
            VXLX_throw(VXLX_ERROR_USER_CANCELLED);
        }
    }
}

LRESULT CVxLxKrdTab5::OnWizardNext() {
    VXLX_trace_scope scope("CVxLxKrdTab5::OnWizardNext");
    // Leaving the lambda early still gives code 0, which would move the wizard on; this flag tells
    // a No to the question apart from success.
    bool stay_silently = false;
    const std::uint32_t code = VXLX_run_boundary([&] {
        const WCHAR letter = handle_recovery_drive();
        // Read after the device test, whose dialogs pump messages, so checks changed in the
        // meantime are counted.
        const std::u16string drives = VXLX_checked_letters(volumes_);
        if (drives.empty() &&
            AfxMessageBox(IDS_NO_DRIVES_SELECTED, MB_YESNO | MB_ICONQUESTION) != IDYES) {
            stay_silently = true;
            return;
        }
        // Done only after the question about no drives, so a No leaves the earlier recovery file
        // in place and DOPT unwritten.
        move_earlier_recovery_file(letter);
        options_.set_recovery_drive(letter);
        options_.set_drives(drives);
        take_active_keyboard_layout(scope);
        // Activation reads what is stored here: a value that cannot be
        // written must stop the wizard, not leave an older choice in place.
        write_options(scope, options_.serialize());
    });
    scope.print("rc = %08lX", static_cast<unsigned long>(code));
    // No error box here: the administrator has just answered a question with No or Cancel and
    // knows why the page stays.
    if (stay_silently || code == VXLX_ERROR_USER_CANCELLED) return -1;
    if (code == 0) {
        AfxMessageBox(IDS_KEEP_RECOVERY_DRIVE, MB_ICONWARNING);
        return 0;
    }
    // Zeroed so that without a host the box still shows a valid, empty text.
    WCHAR description[description_chars] = {};
    if (host_) host_->get_error_description(code, description, description_chars);
    scope.print("%S", description);
    ::MessageBoxW(m_hWnd, description, VXLX_console_string(IDS_ACTIVATION_ERROR).c_str(),
                  MB_ICONERROR);
    return -1;
}

LRESULT CVxLxKrdTab5::OnDevChange(WPARAM, LPARAM) {
    // Setting a timer whose id is already running starts its wait again: messages at 0, 300 and
    // 600 ms give one rebuild at about 1600 ms.
    SetTimer(VXLX_DEVICE_TIMER, VXLX_DEVICE_TIMER_MS);
    return TRUE;
}

void CVxLxKrdTab5::OnRefresh() { SetTimer(VXLX_DEVICE_TIMER, VXLX_DEVICE_TIMER_MS); }

void CVxLxKrdTab5::OnTimer(UINT_PTR id) {
    if (id != VXLX_DEVICE_TIMER) return;
    VXLX_trace_scope scope("CVxLxKrdTab5::OnTimer");
    // The refill and the check both run with own_change_ set, so a rebuild does not start
    // update_registry and asks no questions.
    fill_devices();
    // A device that went away drops out of the choice.
    check(devices_, selection_);
    // Taken from the rebuilt list, so Next is offered only for a device that is still there.
    selection_ = VXLX_checked_letters(devices_);
    set_wizard_buttons();
    // A window timer repeats until killed; without this the list would be rebuilt every second.
    KillTimer(VXLX_DEVICE_TIMER);
}

HBRUSH CVxLxKrdTab5::OnCtlColor(CDC* dc, CWnd*, UINT control_type) {
    // Without this, static texts would paint their own background colour over the page's brush.
    if (control_type == CTLCOLOR_STATIC) dc->SetBkMode(TRANSPARENT);
    // The system does not delete a brush returned here; brush_ keeps it and must last as long as
    // the window paints.
    return brush_;
}

std::unique_ptr<VXLX_console_page> VXLX_make_drive_selection_page(const VXLX_page_context& context) {
    return std::make_unique<CVxLxKrdTab5>(context);
}
