// The screen back end under the test's own Xvfb: a person's clicks and keys
// (XTest) reach a dialog's handlers as the same messages the driver's acts
// give, and the display shows exactly the window's snapshot.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_dialog.h"
#include "ui/file_dialogs.h"
#include "ui/message_box.h"
#include "ui/screen.h"
#include "win32/paths.h"
#include "xvfb_fixture.h"

namespace {

using uitest::command;
using uitest::control;
using uitest::TestDialog;

class ScreenTest : public uitest::ScreenFixture {};

ui::DialogTemplate acts_dialog() {
    return uitest::dialog(u"On screen", {
        control(101, u"Button", BS_AUTOCHECKBOX, u"Check", 10, 10, 80, 10),
        control(102, u"Button", BS_PUSHBUTTON, u"Push", 10, 28, 50, 14),
        control(103, u"Edit", WS_BORDER | ES_AUTOHSCROLL, u"", 10, 50, 80, 12),
        control(104, u"msctls_progress32", 0, u"", 10, 70, 120, 10)});
}

POINT centre(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

TEST_F(ScreenTest, ClicksAndKeysArriveAsTheDriversMessagesAndTheScreenShowsTheSnapshot) {
    ASSERT_TRUE(ui::screen_chosen());
    std::vector<std::string> by_driver;
    {
        UiDriver driver;
        TestDialog dialog(driver, acts_dialog());
        driver.click(dialog.item(101));
        driver.click(dialog.item(102));
        driver.type(dialog.item(103), u"ab1");
        by_driver = dialog.take();
    }
    ASSERT_FALSE(by_driver.empty());

    UiDriver driver;
    TestDialog dialog(driver, acts_dialog());
    ASSERT_TRUE(ui::screen_running());
    ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    for (int id : {101, 102, 103}) {
        const POINT at = centre(dialog.item(id));
        click_at(at.x, at.y);
        driver.wait_all_idle();
    }
    for (const char* key : {"a", "b", "1"}) press(key);
    driver.wait_all_idle();
    EXPECT_EQ(dialog.take(), by_driver);
    EXPECT_TRUE(driver.checked(dialog.item(101)));
    EXPECT_EQ(driver.text(dialog.item(103)), u"ab1");

    // What the display shows is the snapshot, pixel for pixel, also after a
    // change the program makes.
    driver.send(dialog.item(104), PBM_SETPOS, 60);
    ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    RECT r{};
    GetWindowRect(dialog.window(), &r);
    const uitest::Image shown = screenshot(r.left, r.top, r.right - r.left, r.bottom - r.top);
    ASSERT_TRUE(driver.snapshot_png(dialog.window(), "on_screen.png"));
    const uitest::ImageMatch match = uitest::compare_images(shown, uitest::read_png("on_screen.png"), 0);
    if (!match.problem.empty()) uitest::write_png(shown, "on_screen.display.png");
    EXPECT_EQ(match.problem, "") << "display: on_screen.display.png, snapshot: on_screen.png";
}

TEST_F(ScreenTest, TheCaptionsCloseBoxEndsABoxAsWmClose) {
    UiDriver driver;
    driver.hold_box(u"Close me");
    auto box = driver.start([] { return MessageBoxW(nullptr, u"Close me", u"Closing", MB_OKCANCEL); });
    const HWND window = driver.wait_for_window(u"Closing");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    RECT r{};
    GetWindowRect(window, &r);
    click_at(r.right - 3 - 10, r.top + 3 + 9);  // the caption's close box
    EXPECT_EQ(box.result(), IDCANCEL);
}

ui::DialogTemplate combos_dialog() {
    return uitest::dialog(u"Combos on screen", {
        control(201, u"ComboBox", CBS_DROPDOWNLIST | WS_TABSTOP, u"", 10, 10, 80, 80),
        control(202, u"ComboBox", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_TABSTOP, u"", 100, 10, 80, 80),
        control(203, u"Button", BS_AUTOCHECKBOX, u"Check", 10, 60, 80, 10)});
}

// The dropped list on screen: the visible top-level window of class
// ComboLBox, or null.
HWND dropped_list() {
    for (HWND window : ui::test::top_level_windows()) {
        WCHAR name[16] = {};
        GetClassNameW(window, name, 16);
        if (std::u16string_view(name) == u"ComboLBox" && IsWindowVisible(window)) return window;
    }
    return nullptr;
}

TEST_F(ScreenTest, AComboBoxDropsItsListAsAPopupThatAPersonChoosesFrom) {
    UiDriver driver;
    TestDialog dialog(driver, combos_dialog(), [](HWND d) {
        for (int id : {201, 202})
            for (const char16_t* item : {u"alpha", u"beta", u"gamma", u"delta"})
                SendDlgItemMessageW(d, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    });
    ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    const HWND combo = dialog.item(201);
    const auto click_button = [&](HWND of) {
        RECT r{};
        GetWindowRect(of, &r);
        click_at(r.right - 6, (r.top + r.bottom) / 2);
        driver.wait_all_idle();
        ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    };
    using Lines = std::vector<std::string>;

    // The button drops the list: a window of its own below the field, on
    // the display as the painter draws it.
    click_button(combo);
    EXPECT_EQ(dialog.take(), Lines{command(201, CBN_DROPDOWN, u"")});
    const HWND popup = dropped_list();
    ASSERT_NE(popup, nullptr);
    RECT field{}, r{};
    GetWindowRect(combo, &field);
    GetWindowRect(popup, &r);
    EXPECT_EQ(r.left, field.left);
    EXPECT_EQ(r.top, field.bottom);
    const uitest::Image shown = screenshot(r.left, r.top, r.right - r.left, r.bottom - r.top);
    ASSERT_TRUE(driver.snapshot_png(popup, "combo_list.png"));
    const uitest::ImageMatch match = uitest::compare_images(shown, uitest::read_png("combo_list.png"), 0);
    if (!match.problem.empty()) uitest::write_png(shown, "combo_list.display.png");
    EXPECT_EQ(match.problem, "") << "display: combo_list.display.png, snapshot: combo_list.png";

    // A click on the third row chooses it and closes the list.
    const LONG row = (r.bottom - r.top - 2) / 4;
    click_at(r.left + 10, r.top + 1 + 2 * row + row / 2);
    driver.wait_all_idle();
    EXPECT_EQ(dialog.take(), (Lines{command(201, CBN_CLOSEUP, u"gamma"), command(201, CBN_SELCHANGE, u"gamma")}));
    EXPECT_EQ(dropped_list(), nullptr);

    // The keys, the combo having the focus: F4 and Alt+Down drop the list,
    // Up and Down move its mark (the selection while it is closed), Enter
    // chooses, Escape only closes it (the dialog stays).
    struct Key {
        const char* name;
        const char* held;
        Lines told;
        bool dropped;
    };
    const Key keys[] = {
        {"F4", nullptr, {command(201, CBN_DROPDOWN, u"gamma")}, true},
        {"Down", nullptr, {}, true},
        {"Return", nullptr, {command(201, CBN_CLOSEUP, u"delta"), command(201, CBN_SELCHANGE, u"delta")}, false},
        {"Down", "Alt_L", {command(201, CBN_DROPDOWN, u"delta")}, true},
        {"Up", nullptr, {}, true},
        {"Escape", nullptr, {command(201, CBN_CLOSEUP, u"delta")}, false},
        {"Up", nullptr, {command(201, CBN_SELCHANGE, u"gamma")}, false},
        {"F4", nullptr, {command(201, CBN_DROPDOWN, u"gamma")}, true},
    };
    for (const Key& key : keys) {
        SCOPED_TRACE(std::string(key.held ? key.held : "") + " " + key.name);
        press(key.name, key.held);
        driver.wait_all_idle();
        EXPECT_EQ(dialog.take(), key.told);
        EXPECT_EQ(dropped_list() != nullptr, key.dropped);
    }
    ASSERT_TRUE(IsWindow(dialog.window()));

    // A click elsewhere only closes the list: the check box stays as it was.
    ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    const POINT box = centre(dialog.item(203));
    click_at(box.x, box.y);
    driver.wait_all_idle();
    EXPECT_EQ(dialog.take(), Lines{command(201, CBN_CLOSEUP, u"gamma")});
    EXPECT_FALSE(driver.checked(dialog.item(203)));
    EXPECT_EQ(dropped_list(), nullptr);

    // An editable combo: the button drops its list, the keys reach it
    // through its edit, and the choice fills the edit.
    ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    click_button(dialog.item(202));
    for (const char* key : {"Down", "Return"}) press(key);
    driver.wait_all_idle();
    EXPECT_EQ(dialog.take(), (Lines{command(202, CBN_DROPDOWN, u""), command(202, CBN_CLOSEUP, u"alpha"),
                                    command(202, CBN_SELCHANGE, u"alpha")}));
    EXPECT_EQ(driver.text(driver.control(dialog.item(202), COMBO_EDIT_ID)), u"alpha");
}

std::vector<std::u16string> entries(UiDriver& driver, HWND list) {
    std::vector<std::u16string> texts;
    WCHAR text[MAX_PATH];
    for (LRESULT i = 0, count = driver.send(list, LB_GETCOUNT); i < count; ++i) {
        driver.send(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        texts.emplace_back(text);
    }
    return texts;
}

TEST_F(ScreenTest, AFileDialogIsAFormAPersonBrowsesAndPicksAFileIn) {
    namespace fs = std::filesystem;
    const fs::path base = fs::path(::testing::TempDir()) / "screen_file_dialog";
    fs::remove_all(base);
    fs::create_directories(base / "keys");
    for (const char* name : {"keys/server.dat", "keys/notes.txt"}) std::ofstream(base / name) << "x";
    const std::u16string initial = win32::windows_form_of(base.string());
    UiDriver driver;
    // No responder answers: a person does, on screen.
    struct Unanswered {
        ui::test::FileResponder driver = ui::test::set_file_responder({});
        ~Unanswered() { ui::test::set_file_responder(std::move(driver)); }
    } unanswered;
    const auto open = [&] {
        return driver.start([initial] {
            WCHAR file[MAX_PATH] = {};
            OPENFILENAMEW dialog{};
            dialog.lStructSize = sizeof dialog;
            dialog.lpstrFilter = u"Keys\0*.dat\0";
            dialog.nFilterIndex = 1;
            dialog.lpstrFile = file;
            dialog.nMaxFile = MAX_PATH;
            dialog.lpstrInitialDir = initial.c_str();
            dialog.Flags = OFN_FILEMUSTEXIST;
            return GetOpenFileNameW(&dialog) ? std::u16string(file) : u"cancelled";
        });
    };
    using Texts = std::vector<std::u16string>;

    auto picked = open();
    HWND form = driver.wait_for_window(u"Open");
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    const HWND list = driver.control(form, 1120);
    EXPECT_EQ(entries(driver, list), (Texts{u"..", u"keys\\"}));
    // A folder's name and Enter go into it; the filter leaves out the text file.
    for (const char* key : {"k", "e", "y", "s", "Return"}) press(key);
    driver.wait_all_idle();
    EXPECT_EQ(driver.text(driver.control(form, 1153)), win32::windows_form_of((base / "keys").string()));
    ASSERT_EQ(entries(driver, list), (Texts{u"..", u"server.dat"}));
    // A click on the file's row names it, Enter picks it.
    ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HGDIOBJ>(driver.send(list, WM_GETFONT)), sizeof font, &font);
    const LONG row = ui::font_metrics(font).tmHeight + 3;
    RECT r{};
    GetWindowRect(list, &r);
    click_at(r.left + 20, r.top + 2 + row + row / 2);
    driver.wait_all_idle();
    EXPECT_EQ(driver.text(driver.control(form, 1152)), u"server.dat");
    press("Return");
    EXPECT_EQ(picked.result(), win32::windows_form_of((base / "keys" / "server.dat").string()));

    // Escape cancels.
    auto cancelled = open();
    ASSERT_NE(driver.wait_for_window(u"Open"), nullptr);
    ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    press("Escape");
    EXPECT_EQ(cancelled.result(), u"cancelled");
    fs::remove_all(base);
}

}  // namespace
