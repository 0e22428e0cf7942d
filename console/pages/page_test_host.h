#pragma once
// For the page tests: a console page of one kind hosted as the host's sheet
// hosts it, made through the page factory with a context the test gives,
// bound and ended as the plug-in's page procedures do. The sheet runs
// modally on a UiDriver thread; the test reaches the page through its
// window.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>

#include "console_test_installation.h"
#include "crypt_status_monitor.h"
#include "disk/driver_interface.h"
#include "fake_obgw_host.h"
#include "ob_rendering.h"
#include "support/slot_device.h"
#include "mfc/module_state.h"
#include "page_factory.h"
#include "ui/common_controls.h"
#include "ui/property_sheets.h"
#include "ui_driver.h"

namespace page_test {

struct HostedPage {
    UINT kind = 0;
    VXLX_page_context context{};
    HWND window = nullptr;  // while the page window lives
};

inline HostedPage*& current_page() {
    static HostedPage* page = nullptr;
    return page;
}

inline INT_PTR hosted_page_procedure(HWND window, UINT message, WPARAM, LPARAM lparam) {
    HostedPage* hosted = current_page();
    if (message == WM_INITDIALOG && hosted) {
        std::unique_ptr<VXLX_console_page> page = VXLX_make_page(hosted->kind, hosted->context);
        if (!page || !page->SubclassWindow(window)) return 0;
        VXLX_console_page* bound = page.release();
        SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(bound));
        hosted->window = window;
        bound->init_dialog();
    } else if (message == WM_NCDESTROY) {
        auto* page = reinterpret_cast<VXLX_console_page*>(GetWindowLongPtrW(window, DWLP_USER));
        VXLX_console_page::end_with_window(page, window);
        if (hosted) hosted->window = nullptr;
    }
    return 0;
}

// The sheet "Pages" with the one page, running on a new driver thread.
struct OpenPage {
    UiTask<INT_PTR> run;
    HWND sheet;
    HWND page;
};

inline OpenPage open_page(UiDriver& driver, HostedPage& hosted) {
    current_page() = &hosted;
    auto run = driver.start([&hosted] {
        PROPSHEETPAGEW description{};
        description.dwSize = PROPSHEETPAGEW_V2_SIZE;
        description.hInstance = AfxGetResourceHandle();
        description.pszTemplate = MAKEINTRESOURCEW(static_cast<WORD>(hosted.kind));
        description.pfnDlgProc = hosted_page_procedure;
        return obgw_fake::show_sheet({CreatePropertySheetPageW(&description)}, u"Pages");
    });
    const HWND sheet = driver.wait_for_window(u"Pages");
    const HWND page = sheet ? driver.active_page(sheet).window : nullptr;
    return {std::move(run), sheet, page};
}

// Cancels the sheet; the page window ends with it.
inline void close_page(UiDriver& driver, OpenPage& open) {
    if (open.sheet) driver.cancel(open.sheet);
    open.run.result();
    current_page() = nullptr;
}

// A list view row's text, read on the list's thread.
inline std::u16string item_text(UiDriver& driver, HWND list, int row, int column) {
    WCHAR text[300] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 300;
    driver.send(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return text;
}

inline int item_image(UiDriver& driver, HWND list, int row) {
    LVITEMW item{};
    item.mask = LVIF_IMAGE;
    item.iItem = row;
    driver.send(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    return item.iImage;
}

inline bool shown(HWND control) {
    return (GetWindowLongPtrW(control, GWL_STYLE) & WS_VISIBLE) != 0;
}

// Drive state bytes of slot 2 (high bits; the low five give the letter).
inline constexpr std::uint8_t state_clear = 0x80;
inline constexpr std::uint8_t state_encrypted = 0xC0;
inline constexpr std::uint8_t state_partly = 0xE0;

// The application over a fake client manager on a machine whose C:, D: and
// R: are folders (volumes without a label), the host's rendering values,
// and a crypt status monitor over a device that keeps the crypt slots.
// Drive list: C, D, R fixed, E removable; R is the factory recovery
// partition; C is to be encrypted.
class PageTest : public ::testing::Test {
protected:
    void SetUp() override {
        installation_.machine.reload("[folders]\nC:\\ = c\nD:\\ = d\nR:\\ = r\n");
        for (const char* folder : {"c", "d", "r"})
            std::filesystem::create_directories(installation_.machine.path(folder));
        ASSERT_TRUE(app_.InitInstance());
        use_rendering(0x00C0FFEE, 10, 16);
        FakeClientManager& fake = manager();
        fake.drive_list.count = 4;
        fake.drive_list.entries[0] = {'C', 0, 1, 0};
        fake.drive_list.entries[1] = {'D', 0, 2, 0};
        fake.drive_list.entries[2] = {'E', 1, 1, VXLX_DRIVE_REMOVABLE};
        fake.drive_list.entries[3] = {'R', 0, 3, 0};
        fake.recovery_letter = 'R';
        fake.factory_image = 1;
        fake.crypt_letters[0] = {'C', VXLX_CRYPT_MODE_WHOLE};
        set_progress(VXLX_NO_CONVERSION, 0, 0, 0);
    }
    void TearDown() override { app_.ExitInstance(); }

    // The host's rendering values: its background, Tahoma at these sizes.
    static void use_rendering(DWORD background, DWORD text_points, DWORD header_points) {
        VXLX_ob_rendering rendering;
        rendering.background_colour = background;
        rendering.text_font = u"Tahoma";
        rendering.text_font_size = text_points;
        rendering.header_font_size = header_points;
        VXLX_set_current_rendering(rendering);
    }

    FakeClientManager& manager() { return *app_.fake; }
    VXLX_page_context context(bool admin_console = true) {
        return {app_.client_host(), app_.fake, &monitor_, admin_console};
    }

    // Slot 1 as the service's crypt worker stores it.
    void set_progress(std::uint8_t letter, std::uint8_t encrypt, std::uint8_t percent,
                      std::uint32_t seconds) {
        std::uint8_t record[11] = {0, 0, 0, 0, letter, encrypt, percent};
        std::memcpy(record + 7, &seconds, 4);
        slots_.set_crypt_slot(1, std::span<const std::uint8_t>(record));
    }
    // Slot 2: one state byte per drive, e.g. {state_encrypted | ('D' - 'A')}.
    void set_drive_states(std::initializer_list<std::uint8_t> states) {
        std::vector<std::uint8_t> record(26, 0);
        std::copy(states.begin(), states.end(), record.begin());
        slots_.set_crypt_slot(2, record);
    }
    // What the monitor's thread does when the service pulses an event.
    void notify_pages() {
        monitor_.notify_windows(VXLX_STATUS_PROGRESS);
        driver_.wait_all_idle();
    }
    int calls_of(const std::string& name) {
        int count = 0;
        for (const std::string& call : manager().call_names()) count += call == name;
        return count;
    }

    console_test::ConsoleInstallation installation_;
    console_test::TestApp app_{installation_.module};
    SlotDevice device_;
    VXLX_driver_interface slots_{device_};
    VXLX_crypt_status_monitor monitor_{device_};
    UiDriver driver_;
};

}  // namespace page_test
