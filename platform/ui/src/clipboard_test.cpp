// The clipboard and movable memory: each text format made from the other,
// blocks that stay the caller's when a set fails, and the calls' errors.

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "ui/clipboard.h"
#include "win32/errors.h"

namespace {

// Exercises the clipboard through its public calls, with small helpers that wrap bytes in a
// movable block and read a text format back. The first test sets one text format and reads the
// other in both directions; the second checks the error of each refused call and who owns the
// block afterwards. All tests share the process's one clipboard, so each closes it at its end.
HGLOBAL block_of(const void* data, std::size_t size) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    std::memcpy(GlobalLock(block), data, size);
    GlobalUnlock(block);
    return block;
}

template <class Text>
Text read(UINT format) {
    Text text;
    // A format that is not there leaves the text empty.
    if (HANDLE block = GetClipboardData(format)) {
        // The assignment copies up to the terminator, so the blocks set by these tests include
        // one.
        text = static_cast<const typename Text::value_type*>(GlobalLock(block));
        GlobalUnlock(block);
    }
    return text;
}

TEST(Clipboard, EachTextFormatIsMadeFromTheOther) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    const char ansi[] = "caf\xE9";
    // sizeof counts the terminator: four letters make a block of 5 bytes.
    ASSERT_TRUE(SetClipboardData(CF_TEXT, block_of(ansi, sizeof ansi)));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    EXPECT_EQ(read<std::u16string>(CF_UNICODETEXT), u"caf\u00e9");

    // Both kept when both were set; anew after emptying, the other way round.
    const char16_t wide[] = u"\u00e9\u20ac";
    ASSERT_TRUE(SetClipboardData(CF_UNICODETEXT, block_of(wide, sizeof wide)));
    // The text set first is still there. Made from the wide one, it would read "\xE9?".
    EXPECT_EQ(read<std::string>(CF_TEXT), ansi);
    ASSERT_TRUE(EmptyClipboard());
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
    ASSERT_TRUE(SetClipboardData(CF_UNICODETEXT, block_of(wide, sizeof wide)));
    EXPECT_EQ(read<std::string>(CF_TEXT), "\xE9?");  // what ISO-8859-1 lacks becomes '?'
    EXPECT_TRUE(CloseClipboard());
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));  // no open clipboard needed
}

TEST(Clipboard, CallsWithoutOpeningFailAndTheBlockStaysTheCallers) {
    const char text[] = "kept";
    HGLOBAL block = block_of(text, sizeof text);
    SetLastError(0);
    EXPECT_EQ(SetClipboardData(CF_TEXT, block), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
    EXPECT_STREQ(static_cast<const char*>(GlobalLock(block)), "kept");  // still the caller's
    // The lock above was the sole one, so a correct unlock answers FALSE with NO_ERROR.
    EXPECT_TRUE(GlobalUnlock(block) == FALSE && GetLastError() == NO_ERROR);
    for (const auto& [name, call] : std::initializer_list<std::pair<const char*, BOOL (*)()>>{
             {"EmptyClipboard", EmptyClipboard}, {"CloseClipboard", CloseClipboard}}) {
        SetLastError(0);
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN) << name;
    }
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);

    // Another thread has it open: ours is refused.
    ASSERT_TRUE(OpenClipboard(nullptr));
    // The opener is a thread, so the refusal needs a second one. The last error is checked inside
    // it because each thread has its own.
    std::thread([] {
        EXPECT_FALSE(OpenClipboard(nullptr));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }).join();
    EXPECT_EQ(SetClipboardData(CF_TEXT, reinterpret_cast<HANDLE>(0x1234)), nullptr);  // no block
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseClipboard());

    // The failed set left the block with the test, which therefore frees it. Every later use of
    // the handle must fail, and the second GlobalFree hands it back.
    EXPECT_EQ(GlobalFree(block), nullptr);
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GlobalFree(block), block);
    EXPECT_EQ(GlobalSize(block), 0u);
    HGLOBAL unlocked = GlobalAlloc(GHND, 8);
    EXPECT_EQ(GlobalSize(unlocked), 8u);
    // It was never locked, so this FALSE is a real error, unlike the one after the last unlock.
    EXPECT_FALSE(GlobalUnlock(unlocked));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    GlobalFree(unlocked);
}

}  // namespace
