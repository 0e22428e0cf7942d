// The masked edit: its line rules alone, and the control typed into
// through the test driver.

#include "recovery/masked_edit.h"

#include <gtest/gtest.h>

#include <string>

#include "mfc/dialog.h"
#include "ui/controls.h"
#include "ui/keys.h"
#include "ui_driver.h"

namespace {

// Covers the line at two levels. The first tests call the plain functions with hand-made window
// texts, with no window involved. The later ones run a modal LineDialog as a driver task and send
// real keys to its subclassed edit, so the key handlers, EN_UPDATE and the write-back all take
// part. A fixture test must call open before it touches the dialog; TearDown then cancels it and
// collects the task.
constexpr char16_t line_mask[] = u"####-####-####-####-#";
constexpr std::u16string_view empty_line = u"____-____-____-____-_";

MaskedLine line_of(std::u16string_view current, std::u16string_view mask = line_mask) {
    return MaskedLine{std::u16string(mask), u'_', std::u16string(current)};
}

// Each row gives `window` and `start` as the edit would leave them after the key, before any
// correction. Typing "a" at the start of the empty line makes the window text one character too
// long with the selection at 1; the result is back to mask length with "a" in the first position.
TEST(MaskedLine, UpdateSteps) {
    struct Case {
        const char* name;
        std::u16string mask, current, window;
        int start;
        MaskedKey key;
        std::optional<int> caret;
        std::u16string after;
    };
    const std::u16string m = line_mask, e(empty_line);
    const Case cases[] = {
        {"the text is the current one", m, e, e, 3, MaskedKey::other, std::nullopt, e},
        {"typed at the start", m, e, u"a" + e, 1, MaskedKey::other, 1, u"a___-____-____-____-_"},
        {"fourth character: the caret jumps the dash", m, u"abc_-____-____-____-_",
         u"abcd_-____-____-____-_", 4, MaskedKey::other, 5, u"abcd-____-____-____-_"},
        {"typed over a dash: kept", m, e, u"____x-____-____-____-_", 5, MaskedKey::other, 5, e},
        {"nothing before the caret", m, e, u"x" + e, 0, MaskedKey::other, std::nullopt, e},
        {"past the end of a full line (mend)", m, u"1234-5678-9abc-defg-h",
         u"1234-5678-9abc-defg-hx", 22, MaskedKey::other, 21, u"1234-5678-9abc-defg-h"},
        {"far past the end (mend)", m, e, e + u"xyz", 24, MaskedKey::other, 21, e},
        {"Backspace after the fifth character", m, u"1234-5___-____-____-_",
         u"1234-___-____-____-_", 5, MaskedKey::back, 4, u"1234-____-____-____-_"},
        {"Backspace over a dash", m, u"1234-____-____-____-_", u"1234____-____-____-_", 4,
         MaskedKey::back, 4, u"1234-____-____-____-_"},
        {"Backspace at the start", m, u"1___-____-____-____-_", u"___-____-____-____-_", 0,
         MaskedKey::back, 0, e},
        {"Delete", m, u"1234-5___-____-____-_", u"124-5___-____-____-_", 2, MaskedKey::del, 3,
         u"12_4-5___-____-____-_"},
        {"Delete before a dash", m, u"1234-5___-____-____-_", u"123-5___-____-____-_", 3,
         MaskedKey::del, 5, u"123_-5___-____-____-_"},
        {"Delete at the end (mend)", m, e, e + u"x", 21, MaskedKey::del, 21, e},
        {"a letter position takes a letter", u"?\?-##", u"__-__", u"k__-__", 1, MaskedKey::other,
         1, u"k_-__"},
        {"a letter position refuses a digit", u"?\?-##", u"__-__", u"5__-__", 1, MaskedKey::other,
         1, u"__-__"},
        {"a code position refuses a look-alike", m, e, u"O" + e, 1, MaskedKey::other, 1, e},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh line per row, since masked_update changes it in place.
        MaskedLine line = line_of(c.current, c.mask);
        EXPECT_EQ(masked_update(line, c.window, c.start, c.key), c.caret);
        EXPECT_EQ(line.current, c.after);
    }
}

TEST(MaskedLine, FillAndPlainText) {
    const MaskedLine line = line_of(empty_line);
    // Twenty characters meet 17 editable positions, so the last three, "hjk", are ignored.
    EXPECT_EQ(masked_fill(line, u"0123456789abcdefghjk"), u"0123-4567-89ab-cdef-g");
    EXPECT_EQ(masked_fill(line, u"12"), u"12__-____-____-____-_");
    EXPECT_EQ(masked_plain_text(line_of(u"12__-__3_-____-____-_")), u"123");
    // Fixed positions never count, even when they hold code characters.
    EXPECT_EQ(masked_plain_text(line_of(u"a1b", u"#1#")), u"ab");
}

constexpr WORD line_dialog_id = 600;
constexpr int line_id = 100;
// The pointer in lParam is used only while the message is being handled, so a caller may pass the
// address of a local.
constexpr UINT WM_SET_TEXT = WM_APP + 1;  // lParam: the text
constexpr UINT WM_GET_TEXT = WM_APP + 2;  // lParam: a std::u16string to fill

// A dialog with one masked line, the mask given at initialisation.
class LineDialog : public CDialog {
public:
    explicit LineDialog(std::u16string mask) : mask_(std::move(mask)) {
        t_.resource_id = line_dialog_id;
        t_.caption = u"Line";
        t_.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
        t_.cx = 200;
        t_.cy = 60;
        t_.controls.push_back({line_id, u"Edit", u"", WS_VISIBLE | WS_TABSTOP, 0, 10, 10, 150, 12});
        // Hands over the address of the member template, so `t_` must be filled in by now and live
        // as long as the dialog runs.
        InitModalIndirect(&t_);
    }

protected:
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        // The edit exists only once the dialog is created, and the mask is set after subclassing
        // so that it shows at once.
        edit_.SubclassDlgItem(line_id, this);
        edit_.SetMask(mask_);
        return TRUE;
    }
    LRESULT OnSetText(WPARAM, LPARAM text) {
        edit_.SetText(reinterpret_cast<const char16_t*>(text));
        return 0;
    }
    // GetText runs inside the dialog's own message handling rather than being called directly from
    // the test.
    LRESULT OnGetText(WPARAM, LPARAM text) {
        *reinterpret_cast<std::u16string*>(text) = edit_.GetText();
        return 0;
    }
    DECLARE_MESSAGE_MAP()

private:
    std::u16string mask_;
    ui::DialogTemplate t_;
    CMaskedEdit edit_;
};

BEGIN_MESSAGE_MAP(LineDialog, CDialog)
    ON_MESSAGE(WM_SET_TEXT, &LineDialog::OnSetText)
    ON_MESSAGE(WM_GET_TEXT, &LineDialog::OnGetText)
END_MESSAGE_MAP()

class MaskedEdit : public ::testing::Test {
protected:
    // The lambda copies the mask, because the task may use it after open has returned.
    void open(std::u16string mask = line_mask) {
        task_.emplace(driver_.start([mask] { return LineDialog(mask).DoModal(); }));
        dialog_ = driver_.wait_for_window(line_dialog_id);
        ASSERT_NE(dialog_, nullptr);
        edit_ = driver_.control(dialog_, line_id);
    }
    // Does nothing if open was never called. Otherwise IDCANCEL ends the modal loop, and result()
    // makes sure DoModal has finished before the members go.
    void TearDown() override {
        if (task_) {
            driver_.send(dialog_, WM_COMMAND, IDCANCEL);
            task_->result();
        }
    }
    std::u16string text() { return driver_.text(edit_); }
    // The low word of EM_GETSEL is the selection's start, which is the caret when nothing is
    // selected.
    int caret() { return LOWORD(static_cast<DWORD>(driver_.send(edit_, EM_GETSEL))); }
    std::u16string plain() {
        std::u16string plain_text;
        driver_.send(dialog_, WM_GET_TEXT, 0, reinterpret_cast<LPARAM>(&plain_text));
        return plain_text;
    }

    UiDriver driver_;
    // Declared after `driver_`, so it is destroyed before it.
    std::optional<UiTask<INT_PTR>> task_;
    HWND dialog_ = nullptr;
    HWND edit_ = nullptr;
};

// Types 17 characters one at a time. After each the caret must not rest on a dash and the length
// must not change.
TEST_F(MaskedEdit, TypingFillsTheLineInPlace) {
    open();
    EXPECT_EQ(text(), empty_line);
    const std::u16string typed = u"0123456789abcdefg";
    for (std::size_t i = 0; i < typed.size(); ++i) {
        driver_.type(edit_, typed.substr(i, 1));
        // At the end of the line the caret is 21, one past the last index; the remainder wraps it
        // to 0 to keep the access in range.
        EXPECT_NE(text()[static_cast<std::size_t>(caret()) % text().size()], u'-') << i;
        EXPECT_EQ(text().size(), empty_line.size());
    }
    EXPECT_EQ(text(), u"0123-4567-89ab-cdef-g");
    EXPECT_EQ(caret(), 21);
    EXPECT_EQ(plain(), typed);

    // An 18th character finds no position and changes nothing.
    driver_.type(edit_, u"h");
    EXPECT_EQ(text(), u"0123-4567-89ab-cdef-g");
    EXPECT_EQ(caret(), 21);
}

TEST_F(MaskedEdit, KeysAndRefusedCharacters) {
    open();
    driver_.type(edit_, u"1 -O2iZ345");  // blank, dash and look-alikes never reach the line
    EXPECT_EQ(text(), u"1234-5___-____-____-_");
    EXPECT_EQ(caret(), 6);
    EXPECT_EQ(plain(), u"12345");

    // The caret at 6 follows the 5 at index 5. Emptying that one sends the caret back over the
    // dash to 4.
    driver_.key(edit_, VK_BACK);
    EXPECT_EQ(text(), u"1234-____-____-____-_");
    EXPECT_EQ(caret(), 4);
    driver_.type(edit_, u"9");  // typed before the dash: the dash stays, the caret moves on
    EXPECT_EQ(text(), u"1234-____-____-____-_");
    EXPECT_EQ(caret(), 5);

    driver_.key(edit_, VK_HOME);
    // Only the first position is emptied; the characters behind it don't move up.
    driver_.key(edit_, VK_DELETE);
    EXPECT_EQ(text(), u"_234-____-____-____-_");
    EXPECT_EQ(caret(), 1);
    EXPECT_EQ(plain(), u"234");
}

TEST_F(MaskedEdit, SetTextFillsTheEditablePositions) {
    open();
    driver_.send(dialog_, WM_SET_TEXT, 0, reinterpret_cast<LPARAM>(u"0123456789abcdefghjkm"));
    EXPECT_EQ(text(), u"0123-4567-89ab-cdef-g");
    EXPECT_EQ(plain(), u"0123456789abcdefg");
    // The shorter text replaces the whole line: the positions it doesn't reach return to the
    // placeholder.
    driver_.send(dialog_, WM_SET_TEXT, 0, reinterpret_cast<LPARAM>(u"ab"));
    EXPECT_EQ(text(), u"ab__-____-____-____-_");
    EXPECT_EQ(plain(), u"ab");
}

TEST_F(MaskedEdit, LetterPositionsTakeLettersOnly) {
    // The backslash keeps the two question marks and the dash from being read as a trigraph. The
    // mask is two letters, a dash and two code characters.
    open(u"?\?-##");
    EXPECT_EQ(text(), u"__-__");
    driver_.type(edit_, u"5");
    EXPECT_EQ(text(), u"__-__");
    // The refused digit still moved the caret on to 1, so Home is needed to begin at the first
    // position.
    driver_.key(edit_, VK_HOME);
    driver_.type(edit_, u"kx57");
    EXPECT_EQ(text(), u"kx-57");
}

}  // namespace
