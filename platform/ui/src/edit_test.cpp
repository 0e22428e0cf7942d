// The edit control through the driver: typing over a selection, the editing
// keys, the styles that filter input, the limit, the order and text of its
// notifications, and the clipboard commands.

#include <gtest/gtest.h>

#include <cstring>

#include "support/secret_residue.h"
#include "test_dialog.h"
#include "ui/clipboard.h"
#include "ui/keys.h"

namespace {

using uitest::command;
using uitest::control;
using uitest::TestDialog;

constexpr WORD plain = 1001, number = 1002, upper = 1003, password = 1004, multi = 1005;

ui::DialogTemplate edits() {
    return uitest::dialog(u"Edits", {control(plain, u"Edit", ES_AUTOHSCROLL | WS_TABSTOP),
                                     control(number, u"Edit", ES_NUMBER),
                                     control(upper, u"Edit", ES_UPPERCASE),
                                     control(password, u"Edit", ES_PASSWORD),
                                     control(multi, u"Edit", ES_MULTILINE)});
}

struct Selection {
    DWORD start, end;
    bool operator==(const Selection&) const = default;
};

Selection selection(UiDriver& driver, HWND edit) {
    DWORD start = 0, end = 0;
    driver.send(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    return {start, end};
}

std::size_t beeps(const UiDriver& driver) {
    std::size_t count = 0;
    for (const auto& call : driver.calls()) count += call.function == "MessageBeep";
    return count;
}

std::u16string clipboard_text() {
    std::u16string text;
    EXPECT_TRUE(OpenClipboard(nullptr));
    if (HANDLE block = GetClipboardData(CF_UNICODETEXT)) {
        text = static_cast<const WCHAR*>(GlobalLock(block));
        GlobalUnlock(block);
    }
    CloseClipboard();
    return text;
}

void set_clipboard_text(std::u16string_view text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    const SIZE_T bytes = (text.size() + 1) * sizeof(WCHAR);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    std::memcpy(GlobalLock(block), std::u16string(text).c_str(), bytes);
    GlobalUnlock(block);
    EXPECT_TRUE(SetClipboardData(CF_UNICODETEXT, block));
    CloseClipboard();
}

TEST(Edit, TypingReplacesTheSelectionAndTheKeysMoveAndDelete) {
    UiDriver driver;
    TestDialog dialog(driver, edits());
    const HWND edit = dialog.item(plain);
    driver.set_text(edit, u"hello world");
    EXPECT_EQ(selection(driver, edit), (Selection{0, 0}));
    driver.send(edit, EM_SETSEL, 0, 5);
    driver.type(edit, u"HEY");
    EXPECT_EQ(driver.text(edit), u"HEY world");
    EXPECT_EQ(selection(driver, edit), (Selection{3, 3}));

    driver.key(edit, VK_END);
    driver.key(edit, VK_BACK);
    EXPECT_EQ(driver.text(edit), u"HEY worl");
    driver.key(edit, VK_HOME);
    driver.key(edit, VK_DELETE);
    EXPECT_EQ(driver.text(edit), u"EY worl");
    driver.key(edit, VK_RIGHT, {.shift = true});
    driver.key(edit, VK_RIGHT, {.shift = true});
    EXPECT_EQ(selection(driver, edit), (Selection{0, 2}));
    driver.key(edit, VK_DELETE);  // takes the selection
    EXPECT_EQ(driver.text(edit), u" worl");
    driver.key(edit, VK_END, {.shift = true});
    driver.key(edit, VK_LEFT);  // collapses to the selection's start
    EXPECT_EQ(selection(driver, edit), (Selection{0, 0}));

    // Past the end is clamped; a start of -1 drops the selection.
    driver.send(edit, EM_SETSEL, 2, 99);
    EXPECT_EQ(selection(driver, edit), (Selection{2, 5}));
    driver.send(edit, EM_SETSEL, static_cast<WPARAM>(-1), 0);
    EXPECT_EQ(selection(driver, edit), (Selection{5, 5}));
}

TEST(Edit, EveryChangeSendsUpdateThenChangeWithTheNewText) {
    UiDriver driver;
    TestDialog dialog(driver, edits());
    const HWND edit = dialog.item(plain);
    driver.set_text(edit, u"ab");
    driver.type(edit, u"c");
    driver.key(edit, VK_BACK);
    const std::vector<std::string> expected = {
        command(plain, EN_UPDATE, u"ab"),  command(plain, EN_CHANGE, u"ab"),
        command(plain, EN_UPDATE, u"cab"), command(plain, EN_CHANGE, u"cab"),
        command(plain, EN_UPDATE, u"ab"),  command(plain, EN_CHANGE, u"ab")};
    EXPECT_EQ(dialog.take(), expected);
    driver.key(edit, VK_BACK);  // nothing before the caret: no change, no notification
    EXPECT_TRUE(dialog.take().empty());
}

TEST(Edit, StylesAndTheLimitFilterWhatTheUserEnters) {
    UiDriver driver;
    TestDialog dialog(driver, edits());
    driver.type(dialog.item(number), u"12a3");
    EXPECT_EQ(driver.text(dialog.item(number)), u"123");
    EXPECT_EQ(beeps(driver), 1u);
    set_clipboard_text(u"4x");
    driver.paste(dialog.item(number));
    EXPECT_EQ(driver.text(dialog.item(number)), u"123");
    EXPECT_EQ(beeps(driver), 2u);

    driver.type(dialog.item(upper), u"ab\u00e9");
    EXPECT_EQ(driver.text(dialog.item(upper)), u"AB\u00c9");

    const HWND edit = dialog.item(plain);
    driver.send(edit, EM_LIMITTEXT, 5);
    EXPECT_EQ(driver.send(edit, EM_GETLIMITTEXT), 5);
    driver.type(edit, u"abc");
    dialog.take();
    set_clipboard_text(u"defgh");
    driver.paste(edit);
    EXPECT_EQ(driver.text(edit), u"abcde");
    EXPECT_EQ(dialog.take().back(), command(plain, EN_MAXTEXT, u"abcde"));
    driver.type(edit, u"f");
    EXPECT_EQ(driver.text(edit), u"abcde");

    driver.send(edit, EM_SETREADONLY, TRUE);
    driver.key(edit, VK_BACK);
    EXPECT_EQ(driver.text(edit), u"abcde");
    EXPECT_TRUE(GetWindowLongPtrW(edit, GWL_STYLE) & ES_READONLY);
}

TEST(Edit, ClipboardCommandsCopyCutAndPaste) {
    UiDriver driver;
    TestDialog dialog(driver, edits());
    const HWND edit = dialog.item(plain);
    driver.set_text(edit, u"copy me");
    driver.send(edit, EM_SETSEL, 0, 4);
    driver.key(edit, 'C', {.ctrl = true});
    EXPECT_EQ(clipboard_text(), u"copy");
    driver.key(edit, 'X', {.ctrl = true});
    EXPECT_EQ(driver.text(edit), u" me");
    driver.key(edit, VK_END);
    driver.paste(edit);
    EXPECT_EQ(driver.text(edit), u" mecopy");

    // A single line takes a pasted text up to its first line break; a
    // multi-line edit keeps CR LF.
    set_clipboard_text(u"one\r\ntwo");
    driver.paste(dialog.item(upper));
    EXPECT_EQ(driver.text(dialog.item(upper)), u"ONE");
    driver.send(dialog.item(multi), WM_PASTE);
    EXPECT_EQ(driver.text(dialog.item(multi)), u"one\r\ntwo");
    driver.key(dialog.item(multi), VK_BACK);
    EXPECT_EQ(driver.text(dialog.item(multi)), u"one\r\ntw");

    // A password is never copied, and its snapshot hides it.
    driver.type(dialog.item(password), u"secret");
    driver.send(dialog.item(password), EM_SETSEL, 0, -1);
    driver.key(dialog.item(password), 'C', {.ctrl = true});
    EXPECT_EQ(clipboard_text(), u"one\r\ntwo");
    EXPECT_EQ(driver.snapshot(dialog.window()).find("secret"), std::string::npos);
    EXPECT_NE(driver.snapshot(dialog.window()).find("\"******\""), std::string::npos);
}

// What a user typed into an edit, corrected and then replaced, leaves no copy
// once the control is gone: every block its text grew out of is wiped.
TEST(Edit, secrets_a_typed_password_leaves_nothing_behind_after_the_dialog) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    UiDriver driver;
    const std::u16string typed = u"Tr0ub4dor&3x9Qz";
    SecretResidue residue;
    residue.plant("password", typed);
    {
        TestDialog dialog(driver, edits());
        const HWND edit = dialog.item(password);
        for (char16_t c : typed) driver.send(edit, WM_CHAR, c);
        driver.key(edit, VK_LEFT);
        driver.key(edit, VK_BACK);
        driver.key(edit, VK_DELETE);
        driver.send(edit, WM_LBUTTONDOWN, 0, 0);
        EXPECT_EQ(driver.send(edit, WM_GETTEXTLENGTH), static_cast<LRESULT>(typed.size() - 2));
        driver.send(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"replaced by a longer text than it"));
        for (char16_t c : typed) driver.send(edit, WM_CHAR, c);
    }
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
}

// A PIN is short enough to fit inside a string object: pasting one into a
// password edit leaves no copy on the stack the control's calls vacated, nor
// in a block they freed.
TEST(Edit, residue_a_pasted_pin_leaves_no_copy_behind) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    UiDriver driver;
    const std::u16string pin = u"7Zq4x1";
    // No parent: its notifications would write over that stack first.
    const HWND edit = CreateWindowExW(0, u"Edit", u"", ES_PASSWORD, 0, 0, 80, 20, nullptr, nullptr,
                                      nullptr, nullptr);
    ASSERT_NE(edit, nullptr);
    set_clipboard_text(pin);
    SecretResidue residue;
    residue.plant("PIN", pin);
    SendMessageW(edit, WM_PASTE, 0, 0);
    EXPECT_EQ(residue.scan_vacated_stack(), 0u) << residue.report();
    EXPECT_EQ(SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0), static_cast<LRESULT>(pin.size()));
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
    DestroyWindow(edit);
}

}  // namespace
