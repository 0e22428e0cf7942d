// The drive-selection page in the host's wizard, as the setup-wizard class
// hands it over: when it is passed over, the device and drive lists, the
// recovery device's questions, the DOPT value it keeps, Next, a device that
// goes away, and a refused registry write.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "com/com_ptr.h"
#include "console_strings.h"
#include "console_test_installation.h"
#include "drive_selection_page.h"
#include "drive_state.h"
#include "fake_obgw_host.h"
#include "format_explore_dialog.h"
#include "mfc/module_state.h"
#include "ob_rendering.h"
#include "plugin_classes.h"
#include "png_compare.h"
#include "ui/common_controls.h"
#include "ui/device_change.h"
#include "ui/message_box.h"
#include "ui/property_sheets.h"
#include "ui_driver.h"
#include "vaultrix/driver_layouts.h"
#include "vaultrix/driver_protocol.h"
#include "vxlx/pipe_records.h"
#include "win32/errors.h"
#include "win32/format.h"
#include "win32/identity_test_hooks.h"
#include "win32/registry.h"

namespace {

// The page after ours, so that a page passed over has somewhere to go.
constexpr WORD IDD_NEXT_PAGE = 5999;

// Fixed C: and D:, removable E: and F:, each a folder of the machine.
constexpr char machine_ini[] =
    "[folders]\nC:\\ = c\nD:\\ = d\nE:\\ = e\nF:\\ = f\n"
    "[disk.1]\nRemovable = yes\n[disk.2]\nRemovable = yes\n"
    "[letter.E]\nDisk = 1\n[letter.F]\nDisk = 2\n";
// The same machine after E: has gone. The removal test loads it before it announces the change, so
// that the rebuilt list finds only F:.
constexpr char machine_ini_without_e[] =
    "[folders]\nC:\\ = c\nD:\\ = d\nF:\\ = f\n"
    "[disk.2]\nRemovable = yes\n[letter.F]\nDisk = 2\n";

// A driver without USB disks: the version, and no disks.
class NoUsbDevice : public VXLX_driver_device {
public:
    // An arbitrary non-null value, so that opening counts as a success. Nothing in this class
    // looks behind it, and closing it does nothing.
    HANDLE open_device() override { return reinterpret_cast<HANDLE>(std::intptr_t{0x5D}); }
    // Answers every command with status 0 in the caller's own buffer. Only the version query gets
    // further fields; for the rest the buffer keeps what the caller put there.
    BOOL control(HANDLE, DWORD, void* buffer, DWORD length, DWORD& returned) override {
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        const auto put = [&](std::size_t at, std::uint32_t value) {
            // A field that would run past the caller's buffer is dropped, so a short buffer is not
            // overrun.
            if (at + 4 <= length) std::memcpy(bytes + at, &value, 4);
        };
        std::uint32_t command = 0;
        std::memcpy(&command, bytes + VXDRV_layout::header::command, 4);
        put(VXDRV_layout::header::status, 0);
        if (command == VXDRV_GET_VERSION) {
            put(VXDRV_layout::get_version::version, 0x00010001);
            put(VXDRV_layout::get_version::version_word2, 0x00010000);
        }
        returned = length;
        return TRUE;
    }
    void close_device(HANDLE) override {}
};

// The drive states the page's tests see: per letter, a queue whose last
// state stays. Every test of a device is counted.
class DriveStates {
public:
    // Replaces the letter's whole queue, including states not yet used up. An empty queue brings
    // back the default, a usable drive.
    void set(WCHAR letter, std::deque<DWORD> states) {
        std::lock_guard hold(lock_);
        states_[letter] = std::move(states);
    }
    int tests() {
        std::lock_guard hold(lock_);
        return tests_;
    }
    void reset() {
        std::lock_guard hold(lock_);
        states_.clear();
        tests_ = 0;
    }
    // Takes the front state and removes it only while another one follows. With {NO_VOLUME,
    // USABLE} the first test reports no volume, and the second and all later ones report a usable
    // drive. A single state therefore repeats for as long as it is set.
    DWORD test(WCHAR letter, ULONGLONG& free_bytes, std::u16string& file_system) {
        std::lock_guard hold(lock_);
        ++tests_;
        std::deque<DWORD>& queue = states_[letter];
        const DWORD state = queue.empty() ? VXLX_DRIVE_USABLE : queue.front();
        if (queue.size() > 1) queue.pop_front();
        // The figures agree with the state reported: 4096 is below the 16384 bytes the recovery
        // file needs, and 1 << 20 (1048576) is well above.
        free_bytes = state == VXLX_DRIVE_TOO_FULL ? 4096 : 1 << 20;
        file_system = state == VXLX_DRIVE_NOT_FAT ? u"NTFS" : u"FAT";
        return state;
    }

private:
    // The wizard runs on a thread of its own and tests drives there, while the test's thread sets
    // states and reads the count; every method takes this lock.
    std::mutex lock_;
    std::map<WCHAR, std::deque<DWORD>> states_;
    int tests_ = 0;
};

// Global because the page's drive test reaches it through a lambda without captures. SetUp resets
// it, so that states and counts do not leak from one test into the next.
DriveStates drive_states;
NoUsbDevice no_usb;

// Keeps the context the wizard supplies and replaces only the two seams, the drive test and the
// driver device. The rest of the page runs as it would in the console.
std::unique_ptr<VXLX_console_page> scripted_page(const VXLX_page_context& context) {
    return std::make_unique<CVxLxKrdTab5>(
        context, VXLX_drive_selection_seams{
                     [](WCHAR letter, ULONGLONG& free_bytes, std::u16string& file_system) {
                         return drive_states.test(letter, free_bytes, file_system);
                     },
                     &no_usb});
}

// FALSE tells the dialog manager that the message was not handled, so the blank page gets the
// default behaviour throughout.
INT_PTR next_page_proc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// Equality covers presence, type and bytes. Comparing a value from before with one from after thus
// also notices a value that was created, removed or rewritten with another type.
struct StoredValue {
    bool present = false;
    DWORD type = 0;
    std::vector<std::uint8_t> bytes;
    bool operator==(const StoredValue&) const = default;
};

// Reads the value raw, without interpreting its type or adding a terminator. A missing key or
// value gives present = false and no bytes, so two absent values compare equal.
StoredValue stored_dopt() {
    StoredValue value;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_OPTIONS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return value;
    // Room for 4096 bytes; the query overwrites this with the real length, to which the vector is
    // then cut.
    DWORD size = 4096;
    value.bytes.resize(size);
    value.present = RegQueryValueExW(key, VXLX_OPTIONS_VALUE, nullptr, &value.type,
                                     value.bytes.data(), &size) == ERROR_SUCCESS;
    value.bytes.resize(value.present ? size : 0);
    RegCloseKey(key);
    return value;
}

// Writes any type and any bytes, so that a test can plant values the page would not write itself.
// The size is in bytes and must include the terminator if one is wanted: 12 characters take 26.
void store_dopt(DWORD type, const void* bytes, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_OPTIONS_KEY, 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, VXLX_OPTIONS_VALUE, 0, type, static_cast<const BYTE*>(bytes), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

std::u16string dopt_text() {
    const StoredValue value = stored_dopt();
    // Two bytes make one character. A stored value of 26 bytes gives 13 characters, and 12 once
    // the terminator is stripped below. Tests that care about the terminator must therefore look
    // at the byte count instead.
    std::u16string text(value.bytes.size() / 2, u'\0');
    std::memcpy(text.data(), value.bytes.data(), text.size() * 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

// Letter 0 means the string has no placeholder and is returned as it is; otherwise the letter is
// formatted into it.
std::u16string box_text(UINT id, WCHAR letter = 0) {
    const std::u16string text = VXLX_console_string(id);
    return letter ? win32::format_wide(text.c_str(), letter) : text;
}

class DriveSelectionPage : public ::testing::Test {
protected:
    void SetUp() override {
        // Later reloads inside a test replace this machine description as a whole, which is why
        // they repeat the base text and append to it.
        installation_.machine.reload(machine_ini);
        for (const char* folder : {"c", "d", "e", "f"})
            std::filesystem::create_directories(installation_.machine.path(folder));
        ASSERT_TRUE(app_.InitInstance());
        manager().activation_state = 0;
        manager().drive_list.count = 4;
        const BYTE letters[] = {'C', 'D', 'E', 'F'};
        // The first two entries, C: and D:, are fixed and the last two carry the removable flag.
        // This split decides which of the page's two lists shows a letter.
        for (int i = 0; i < 4; ++i)
            manager().drive_list.entries[i] = {letters[i], 0, DWORD(i + 1),
                                               BYTE(i < 2 ? 0 : VXLX_DRIVE_REMOVABLE)};
        VXLX_ob_rendering rendering;
        rendering.text_font = u"Tahoma";
        rendering.text_font_size = 8;
        rendering.header_text_font = u"Arial";
        rendering.header_font_size = 12;
        VXLX_set_current_rendering(rendering);
        set_activating(true);
        // States and the test count start afresh before the factory that leads to them is
        // installed.
        drive_states.reset();
        factory_ = VXLX_set_page_factory(VXLX_PAGE_SETUP_WIZARD, scripted_page);
    }
    void TearDown() override {
        // A test that failed or simply ended with the wizard open still has it closed here.
        // Waiting for the result makes sure the sheet has ended before the factory is put back and
        // the application shut down.
        if (sheet_) {
            driver_.cancel(sheet_);
            run_->result();
        }
        VXLX_set_page_factory(VXLX_PAGE_SETUP_WIZARD, factory_);
        // Set back to true for the next test, since the flag outlives the wizard object that
        // received it.
        set_activating(true);
        app_.ExitInstance();
    }

    FakeClientManager& manager() { return *app_.fake; }

    // Sends the flag through a wizard object that is released on return. show_wizard() creates
    // another one, and the setting still holds there, so it does not belong to the single object.
    void set_activating(bool activating) {
        auto wizard = wizard_object<IOBGWPlugin>(IID_IOBGWPlugin);
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_BOOL;
        value.boolVal = activating ? VARIANT_TRUE : VARIANT_FALSE;
        EXPECT_EQ(wizard->Action(eOBGW_LSA_ENABLE, &value), S_OK);
    }

    // Creates a new plug-in object on each call and asks it for the given interface. The interface
    // type and the IID must match, because the pointer is passed through a cast the compiler
    // cannot check.
    template <class Interface = IOBGWPropertyPages>
    static com::ComPtr<Interface> wizard_object(const IID& iid = IID_IOBGWPropertyPages) {
        com::ComPtr<Interface> made;
        EXPECT_EQ(com::create_instance<CVxLxKrdIOBGWWizInterface>(nullptr, nullptr, iid,
                                                                  reinterpret_cast<void**>(made.put())),
                  S_OK);
        return made;
    }

    // The host's wizard over the plug-in's page and one page after it.
    void show_wizard() {
        auto wizard = wizard_object();
        obgw_fake::PageSite site;
        ASSERT_EQ(wizard->AddPages(&site), S_OK);
        std::vector<HPROPSHEETPAGE> pages = site.taken_pages();
        // The plug-in contributes a single page. Were there more, the blank page added below would
        // not directly follow the one under test.
        ASSERT_EQ(pages.size(), 1u);
        PROPSHEETPAGEW next{};
        next.dwSize = sizeof next;
        next.hInstance = AfxGetResourceHandle();
        next.pszTemplate = MAKEINTRESOURCEW(IDD_NEXT_PAGE);
        next.pfnDlgProc = next_page_proc;
        pages.push_back(CreatePropertySheetPageW(&next));
        ASSERT_NE(pages.back(), nullptr);
        // The sheet is modal and blocks its thread, so it runs as a task while the test drives it
        // from outside. The page handles are copied into the lambda because the local vector is
        // gone when this method returns.
        run_.emplace(driver_.start([pages] { return obgw_fake::show_sheet(pages, u"Setup", true); }));
        sheet_ = driver_.wait_for_window(u"Setup");
        ASSERT_NE(sheet_, nullptr);
        // When the page was passed over, the blank page is the active one and has none of these
        // lists. The handles below are then not set, and the test must not use them.
        if (driver_.active_page(sheet_).template_id != VXLX_PAGE_SETUP_WIZARD) return;
        page_ = driver_.active_page(sheet_).window;
        devices_ = driver_.control(page_, VXLX_IDC_DEVICE_LIST);
        volumes_ = driver_.control(page_, VXLX_IDC_VOLUME_LIST);
    }
    void close_wizard() {
        // The order matters: cancel ends the sheet, result() waits for its task, and only then is
        // the handle cleared. The cleared handle tells TearDown that nothing is left to close, and
        // show_wizard() can be called again in the same test.
        driver_.cancel(sheet_);
        run_->result();
        sheet_ = nullptr;
    }
    // The page's object (its window's, in this module); read while its
    // thread is idle.
    const CVxLxKrdTab5& page_object() {
        // The permanent map yields the object already attached to the window; it does not create a
        // temporary one as FromHandle would.
        auto* page = dynamic_cast<CVxLxKrdTab5*>(CWnd::FromHandlePermanent(page_));
        EXPECT_NE(page, nullptr);
        return *page;
    }

    // The rows of a list: every letter, and the checked ones.
    std::u16string rows(HWND list, bool checked_only) {
        // Builds the letters in row order, one per row, from the item data the page stored with
        // each row. An empty result means no rows or, with checked_only, no checked ones.
        std::u16string letters;
        const auto count = static_cast<int>(driver_.send(list, LVM_GETITEMCOUNT));
        for (int i = 0; i < count; ++i) {
            LVITEMW item{};
            item.mask = LVIF_PARAM | LVIF_STATE;
            item.iItem = i;
            item.stateMask = LVIS_STATEIMAGEMASK;
            driver_.send(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
            // A list view with check boxes uses state image 2 for checked and 1 for unchecked.
            if (!checked_only || (item.state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2))
                letters += static_cast<char16_t>(item.lParam);
        }
        return letters;
    }
    // With every row included, a letter's position in the string is its row: in "EF", F is row 1.
    // The letter must be listed, as a failed search turns into -1.
    int device_row(WCHAR letter) { return static_cast<int>(rows(devices_, false).find(letter)); }
    bool next_enabled() { return driver_.wizard_buttons(sheet_).next.enabled; }
    // Chooses the device as the administrator does.
    void choose(WCHAR letter, bool checked = true) {
        driver_.check_item(devices_, device_row(letter), checked);
    }
    // Counts the boxes shown so far with exactly this text, so a test can tell one question from a
    // repeated one.
    int boxes_with(const std::u16string& text) {
        int count = 0;
        for (const auto& box : driver_.boxes()) count += box.text == text;
        return count;
    }

    console_test::ConsoleInstallation installation_;
    // Declared after installation_ because it is built from that object's module; members are
    // initialised in the order of declaration.
    console_test::TestApp app_{installation_.module};
    UiDriver driver_;
    // Empty until show_wizard() starts a sheet. It holds a value whenever sheet_ is set, which
    // TearDown relies on.
    std::optional<UiTask<INT_PTR>> run_;
    // Non-null means a wizard is open and has to be cancelled.
    HWND sheet_ = nullptr;
    HWND page_ = nullptr;
    HWND devices_ = nullptr;
    HWND volumes_ = nullptr;
    VXLX_page_factory factory_ = nullptr;
};

TEST_F(DriveSelectionPage, PassedOverWhileNotActivatingOrWhileTheMachineIsBusy) {
    struct Case {
        const char* name;
        DWORD state;
        bool activating;
    };
    // The first three cases vary the machine's state while the host is activating; the last has an
    // idle machine and a host that is not. Either condition alone must be enough to pass the page
    // over.
    const Case cases[] = {
        {"installation in progress", 1, true},
        {"activated", 2, true},
        {"deactivating", 3, true},
        {"the host is not activating", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager().activation_state = c.state;
        set_activating(c.activating);
        show_wizard();
        EXPECT_EQ(driver_.active_page(sheet_).template_id, IDD_NEXT_PAGE);
        EXPECT_TRUE(driver_.boxes().empty());
        close_wizard();
    }
    // The log is searched once, after all cases, so these lines show that each message appeared at
    // some point and not in which case.
    EXPECT_NE(installation_.log().find("Skipping Drive Selection page - not activating at this time"),
              std::string::npos);
    EXPECT_NE(installation_.log().find("Warning: trying to activate/deactivate when state is 2"),
              std::string::npos);
}

TEST_F(DriveSelectionPage, ShownWithEveryFixedDriveCheckedAndNoDeviceChosen) {
    show_wizard();
    EXPECT_EQ(driver_.active_page(sheet_).template_id, VXLX_PAGE_SETUP_WIZARD);
    // The fixed letters are all in the drive list and the removable ones all in the device list;
    // neither list shows a letter of the other.
    EXPECT_EQ(rows(volumes_, false), u"CD");
    EXPECT_EQ(rows(volumes_, true), u"CD");
    EXPECT_EQ(rows(devices_, false), u"EF");
    EXPECT_EQ(rows(devices_, true), u"");
    EXPECT_FALSE(next_enabled());
    EXPECT_TRUE(driver_.wizard_buttons(sheet_).back.enabled);
    // Apply asks for a device first.
    driver_.expect_box(box_text(3), IDOK);
    // The page answers 0 to refuse the apply. Once a device is chosen it answers 1, as the next
    // tests show.
    EXPECT_EQ(driver_.send_to_page(sheet_, PSM_APPLY), 0);
    EXPECT_FALSE(stored_dopt().present);
}

// The page in its wizard as the screen draws it, its picture beside the
// lists, against its golden image. VX_UPDATE_GOLDENS=1 writes the golden
// instead (platform/ui/README.md).
TEST_F(DriveSelectionPage, newcomer_the_page_as_drawn) {
    show_wizard();
    ASSERT_EQ(driver_.active_page(sheet_).template_id, VXLX_PAGE_SETUP_WIZARD);
    // Drawing has to settle first, or the picture could catch the window half painted.
    driver_.wait_all_idle();
    ASSERT_TRUE(driver_.snapshot_png(sheet_, "console_drive_selection_page.png"));
    EXPECT_EQ(uitest::check_golden("console_drive_selection_page.png", VX_CONSOLE_GOLDENS,
                                   "console_drive_selection_page"),
              "");
}

TEST_F(DriveSelectionPage, OneDeviceAtMostTheLastOneChecked) {
    show_wizard();
    choose(u'E');
    EXPECT_EQ(rows(devices_, true), u"E");
    EXPECT_TRUE(next_enabled());
    // The value is already there although Next has not been pressed: checking a device stores the
    // choice at once.
    EXPECT_EQ(dopt_text(), u"DAAAAEUACQQ=");
    EXPECT_EQ(driver_.send_to_page(sheet_, PSM_APPLY), 1);

    // E: is not unchecked by the test; the page has to do that itself when F: is checked.
    choose(u'F');
    EXPECT_EQ(rows(devices_, true), u"F");
    EXPECT_TRUE(next_enabled());
    VXLX_wizard_serializer stored;
    stored.deserialize(dopt_text().c_str());
    EXPECT_EQ(stored.get_recovery_drive(), u'F');

    choose(u'F', false);
    EXPECT_EQ(rows(devices_, true), u"");
    EXPECT_FALSE(next_enabled());
    // No device: nothing to store, and nothing shown.
    stored.deserialize(dopt_text().c_str());
    // Clearing the choice does not clear the registry. The last device stored, F:, stays there
    // while the list shows none and Next is disabled.
    EXPECT_EQ(stored.get_recovery_drive(), u'F');
    EXPECT_TRUE(driver_.boxes().empty());
}

TEST_F(DriveSelectionPage, DriveListChangesAreStoredWithTheDevice) {
    show_wizard();
    choose(u'E');
    // Row 1 is D:, as the list starts C:, D:. No Next follows, so the change to the drive list
    // must itself trigger the store.
    driver_.check_item(volumes_, 1, false);  // D: not to be encrypted
    VXLX_wizard_serializer stored;
    stored.deserialize(dopt_text().c_str());
    EXPECT_EQ(stored.get_drives(), u"C");
    EXPECT_EQ(stored.get_keyboard_layout(), 0x0409);
}

TEST_F(DriveSelectionPage, AnEmptyDeviceAsksForAMediumAtOnce) {
    store_dopt(REG_SZ, u"AQAAAEYAAAQ=", 26);
    // Kept with type and raw bytes, so that the comparison after the cancelled question proves the
    // earlier value was not touched at all.
    const StoredValue before = stored_dopt();
    show_wizard();

    // The only state in the queue stays in force, so E: goes on reporting no medium until the
    // queue is replaced.
    drive_states.set(u'E', {VXLX_DRIVE_NO_VOLUME});
    driver_.expect_box(box_text(10, u'E'), IDCANCEL);
    choose(u'E');
    EXPECT_EQ(boxes_with(box_text(10, u'E')), 1);
    EXPECT_EQ(stored_dopt(), before);
    EXPECT_TRUE(next_enabled());  // the choice stands; Next asks again

    // Retry once the medium is in.
    drive_states.set(u'E', {VXLX_DRIVE_NO_VOLUME, VXLX_DRIVE_USABLE});
    driver_.expect_box(box_text(10, u'E'), IDRETRY);
    driver_.check_item(volumes_, 0, false);
    EXPECT_EQ(dopt_text(), u"CAAAAEUACQQ=");
}

TEST_F(DriveSelectionPage, ATooFullOrForeignMediumOffersFormattingAndItsCancelKeepsThePage) {
    for (const DWORD state : {VXLX_DRIVE_TOO_FULL, VXLX_DRIVE_NOT_FAT}) {
        SCOPED_TRACE(state);
        show_wizard();
        // E: is still usable here, so the choice is stored without a question. The bad state is
        // set only afterwards, which leaves Next as the step that finds it.
        choose(u'E');
        const StoredValue before = stored_dopt();
        drive_states.set(u'E', {state});
        // Posted: the dialog runs inside the click's handling.
        driver_.post(driver_.control(sheet_, ID_WIZNEXT), BM_CLICK);
        const HWND dialog = driver_.wait_for_window(VXLX_IDD_FORMAT_EXPLORE);
        ASSERT_NE(dialog, nullptr);
        const std::string text = driver_.snapshot(dialog);
        EXPECT_NE(text.find(state == VXLX_DRIVE_TOO_FULL ? "too full" : "unsupported format"),
                  std::string::npos)
            << text;
        driver_.press_button(dialog, IDCANCEL);
        EXPECT_EQ(driver_.active_page(sheet_).template_id, VXLX_PAGE_SETUP_WIZARD);
        // Cancelling the dialog must leave both the page and the value stored by the earlier check
        // as they were.
        EXPECT_EQ(stored_dopt(), before);
        EXPECT_TRUE(driver_.boxes().empty());
        close_wizard();
        // An empty queue makes E: usable again, so that the next round can choose it without a
        // question.
        drive_states.set(u'E', {});
    }
}

TEST_F(DriveSelectionPage, NextWithoutDrivesAsksAndYesStoresAnEmptyMask) {
    show_wizard();
    choose(u'E');
    // Rows 0 and 1 are C: and D:, the whole drive list.
    for (int row : {0, 1}) driver_.check_item(volumes_, row, false);

    // No keeps the page open after this one question. The second round answers Yes, which leads to
    // a further box before the wizard moves on, so two answers are queued there.
    driver_.expect_box(box_text(3015), IDNO);
    driver_.next(sheet_);
    EXPECT_EQ(driver_.active_page(sheet_).template_id, VXLX_PAGE_SETUP_WIZARD);
    EXPECT_EQ(driver_.boxes().size(), 1u);

    driver_.expect_box(box_text(3015), IDYES);
    driver_.expect_box(box_text(57432), IDOK);
    driver_.next(sheet_);
    EXPECT_EQ(driver_.active_page(sheet_).template_id, IDD_NEXT_PAGE);
    VXLX_wizard_serializer stored;
    stored.deserialize(dopt_text().c_str());
    // An empty drive mask is a valid choice once confirmed, and the recovery device is stored
    // beside it all the same.
    EXPECT_EQ(stored.options().drive_mask, 0u);
    EXPECT_EQ(stored.get_recovery_drive(), u'E');
}

TEST_F(DriveSelectionPage, NextStoresTheChoicesWithTheirTerminator) {
    installation_.machine.reload(std::string(machine_ini) + "[machine]\nKeyboardLayout = 00000409\n");
    show_wizard();
    choose(u'E');
    // Choosing E: has already stored the same text. Without this deletion the checks below would
    // pass even if Next wrote nothing.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, VXLX_OPTIONS_KEY);  // Next writes it again, key and all
    driver_.expect_box(box_text(57432), IDOK);
    driver_.next(sheet_);
    EXPECT_EQ(driver_.active_page(sheet_).template_id, IDD_NEXT_PAGE);
    const StoredValue value = stored_dopt();
    EXPECT_EQ(value.type, REG_SZ);
    // 12 characters and their terminator, two bytes each: 13 * 2 = 26.
    EXPECT_EQ(value.bytes.size(), 26u);
    EXPECT_EQ(dopt_text(), u"DAAAAEUACQQ=");
}

TEST_F(DriveSelectionPage, robust_NextAfterACancelledMediumQuestionStoresTheActiveLayout) {
    // Not the record's default (0x0409): only a layout read on Next gets here.
    installation_.machine.reload(std::string(machine_ini) + "[machine]\nKeyboardLayout = 00000407\n");
    show_wizard();
    drive_states.set(u'E', {VXLX_DRIVE_NO_VOLUME});
    driver_.expect_box(box_text(10, u'E'), IDCANCEL);
    choose(u'E');
    // The cancelled question stopped the store, so there is no earlier value from which Next could
    // have taken the layout.
    EXPECT_FALSE(stored_dopt().present);

    drive_states.set(u'E', {VXLX_DRIVE_USABLE});
    driver_.expect_box(box_text(57432), IDOK);
    driver_.next(sheet_);
    ASSERT_EQ(driver_.active_page(sheet_).template_id, IDD_NEXT_PAGE);
    VXLX_wizard_serializer stored;
    stored.deserialize(dopt_text().c_str());
    EXPECT_EQ(stored.get_recovery_drive(), u'E');
    EXPECT_EQ(stored.get_keyboard_layout(), 0x0407);
}

TEST_F(DriveSelectionPage, TheStoredChoicesSeedTheRecordUnlessTheyAreNoRecord) {
    // With its terminator this makes 101 * 2 + 2 = 204 bytes. The text is refused and the defaults
    // stay.
    const std::u16string long_text(101, u'A');
    // An array of single characters, because a string literal would add the terminator this case
    // has to lack. It is 24 bytes long and still read as the same record.
    const char16_t unterminated[] = {u'D', u'A', u'A', u'A', u'A', u'E',
                                     u'U', u'A', u'C', u'Q', u'Q', u'='};
    const VXLX_wizard_serializer defaults;
    VXLX_wizard_serializer chosen;
    chosen.deserialize(u"DAAAAEUACQQ=");
    struct Case {
        const char* name;
        DWORD type;
        const void* bytes;
        DWORD size;
        // Refers to one of the two records above, which must outlive the table.
        const VXLX_wizard_serializer& seeded;
    };
    const Case cases[] = {
        {"the page's own text", REG_SZ, u"DAAAAEUACQQ=", 26, chosen},
        {"no terminator", REG_SZ, unterminated, sizeof unterminated, chosen},
        {"binary", REG_BINARY, u"DAAAAEUACQQ=", 26, defaults},
        {"101 characters", REG_SZ, long_text.c_str(), DWORD(long_text.size() * 2 + 2), defaults},
        {"7 bytes", REG_SZ, u"AQAAAEYAAA==", 26, defaults},
        {"9 bytes", REG_SZ, u"AQAAAEYAAAQF", 26, defaults},
        {"junk", REG_SZ, u"%%%%", 10, defaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored before the wizard opens, because the page takes its seed from the registry while
        // it is being set up.
        store_dopt(c.type, c.bytes, c.size);
        show_wizard();
        const VXLX_activation_options seeded = page_object().options().options();
        // Compares the records byte by byte, so a difference in any field counts, not just in
        // those with a getter.
        EXPECT_EQ(std::memcmp(&seeded, &c.seeded.options(), sizeof seeded), 0);
        // Showing the page starts the choice afresh; the lists then rule.
        EXPECT_EQ(page_object().selection(), u"");
        choose(u'E');
        // Whatever the seed was, the stored text is the same: the device, the checked drives and
        // the layout replace what the record held.
        EXPECT_EQ(dopt_text(), u"DAAAAEUACQQ=");
        close_wizard();
    }
}

TEST_F(DriveSelectionPage, ARemovedDeviceLeavesTheListASecondAfterTheChange) {
    show_wizard();
    choose(u'E');
    ASSERT_TRUE(next_enabled());
    // The machine changes before the notification goes out, so the rebuild finds E: gone.
    installation_.machine.reload(machine_ini_without_e);
    // Bit 0 of the unit mask stands for A:, so bit 4 stands for E:.
    driver_.device_change(DBT_DEVICEREMOVECOMPLETE, 1u << 4);
    // The test moves the clock itself. At 999 ms the old rows and the old choice must still be
    // there; one more millisecond completes the second and rebuilds the list.
    driver_.advance(999);
    EXPECT_EQ(rows(devices_, false), u"EF");
    EXPECT_TRUE(next_enabled());
    driver_.advance(1);
    EXPECT_EQ(rows(devices_, false), u"F");
    EXPECT_EQ(rows(devices_, true), u"");
    EXPECT_FALSE(next_enabled());

    // Refresh rebuilds the same way.
    installation_.machine.reload(machine_ini);
    // The button does not rebuild at once either; the list is read only after another full second.
    driver_.click(driver_.control(page_, VXLX_IDC_REFRESH));
    driver_.advance(1000);
    EXPECT_EQ(rows(devices_, false), u"EF");
}

TEST_F(DriveSelectionPage, ARefusedRegistryWriteStopsNextWithItsDescription) {
    show_wizard();
    choose(u'E');
    ui_double::script("VXUI_get_error_description", {0, u"The options cannot be stored.", {}});
    // Taken on after E: was chosen, so that the earlier store succeeds and only the write by Next
    // is refused. The previous identity returns when the object goes out of scope.
    win32::ScopedProcessIdentity plain_user{win32::Identity{1000, 1000, {}, 1}};
    driver_.expect_box(
        [](const ui::test::BoxRequest& box) -> bool {
            return box.caption == u"Activation Error" && box.text == u"The options cannot be stored." &&
                   (box.type & MB_ICONERROR);
        },
        IDOK);
    driver_.next(sheet_);
    EXPECT_EQ(driver_.active_page(sheet_).template_id, VXLX_PAGE_SETUP_WIZARD);
    // The box that otherwise comes before the next page must not appear when the write failed.
    EXPECT_EQ(boxes_with(box_text(57432)), 0);
    EXPECT_NE(installation_.log().find("rc = E0800027"), std::string::npos);
}

TEST_F(DriveSelectionPage, AListChangeWhileTheMediumQuestionPumpsDoesNotAskAgain) {
    show_wizard();
    drive_states.set(u'E', {VXLX_DRIVE_NO_VOLUME});
    // Set by the test and read in the box's condition, which may run on the wizard's thread, hence
    // atomic.
    std::atomic<bool> release{false};
    // Held until released; a second question, if one came, is answered too.
    for (int i = 0; i < 2; ++i)
        driver_.expect_box(
            [&](const ui::test::BoxRequest& box) -> bool {
                // While release is false no answer matches, so the question stays open and keeps
                // pumping messages.
                return release && box.text == box_text(10, u'E');
            },
            IDCANCEL);
    driver_.hold_box(box_text(10, u'E'));
    // Posted: the question runs inside the check's handling.
    LVITEMW check{};
    // The mask limits the change to the check box; selection and focus stay as they are.
    check.stateMask = LVIS_STATEIMAGEMASK;
    check.state = INDEXTOSTATEIMAGEMASK(2);
    // Only a pointer is posted, so the item must stay alive until the message has been handled.
    // Both items are locals of the test and last to its end.
    driver_.post(devices_, LVM_SETITEMSTATE, WPARAM(device_row(u'E')), reinterpret_cast<LPARAM>(&check));
    EXPECT_EQ(drive_states.tests(), 1);
    LVITEMW uncheck{};
    uncheck.stateMask = LVIS_STATEIMAGEMASK;
    uncheck.state = INDEXTOSTATEIMAGEMASK(1);
    // Delivered by the message loop of the open question. Unchecking C: would normally test the
    // device and store again, but the count must stay at 1.
    driver_.post(volumes_, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&uncheck));
    EXPECT_EQ(drive_states.tests(), 1);
    release = true;
    // WM_NULL has no effect of its own; it gives the pumping thread something to handle now that
    // the answer is allowed.
    driver_.post(page_, WM_NULL);
    driver_.post(page_, WM_NULL);
    EXPECT_EQ(boxes_with(box_text(10, u'E')), 1);
    EXPECT_EQ(drive_states.tests(), 1);
    // The uncheck of C: took effect during the question, although it led to no second one.
    EXPECT_EQ(rows(volumes_, true), u"D");
}

}  // namespace
