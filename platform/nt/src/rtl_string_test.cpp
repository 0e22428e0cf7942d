// Counted strings: conversions with and without allocation, appends that do
// not fit, comparisons with and without case, the bounded wide print, and
// strings whose lengths lie.

#include "nt/rtl_string.h"

#include <gtest/gtest.h>

#include <string>

#include "nt/ntddk.h"
#include "support/kernel_fixture.h"

namespace {

using Strings = KernelFixture;

// Takes a name to wide and back with allocated buffers, then converts into a four-byte buffer of
// its own, and last passes strings whose lengths contradict themselves.
TEST_F(Strings, ConversionsAllocateOrFitTheGivenBuffer) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "\\Vaultrix\\VxFs");
    UNICODE_STRING wide{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide.Buffer, wide.Length / 2), u"\\Vaultrix\\VxFs");
    EXPECT_EQ(wide.Buffer[wide.Length / 2], 0);

    ANSI_STRING back{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.Buffer, back.Length), "\\Vaultrix\\VxFs");
    RtlFreeAnsiString(&back);
    RtlFreeUnicodeString(&wide);
    EXPECT_EQ(wide.Buffer, nullptr);

    char small[4];
    ANSI_STRING fixed{0, sizeof(small), small};
    UNICODE_STRING text;
    // Five characters need at least five bytes, one more than small has.
    RtlInitUnicodeString(&text, u"x\u0142yz!");
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&fixed, &text, FALSE), STATUS_BUFFER_OVERFLOW);
    // The character with no ANSI counterpart becomes a question mark. Three bytes leave one for
    // the terminator, which the next check needs because it reads the buffer as a C string.
    RtlInitUnicodeString(&text, u"a\u0142b");
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&fixed, &text, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(fixed.Buffer), "a?b");

    // Three bytes are one and a half characters.
    UNICODE_STRING odd{3, 8, const_cast<PWSTR>(u"abcd")};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&fixed, &odd, FALSE), STATUS_INVALID_PARAMETER);
    // A Length above MaximumLength is refused before any allocation, so fixed still points at the
    // array on the stack.
    UNICODE_STRING overlong{10, 4, const_cast<PWSTR>(u"abcd")};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&fixed, &overlong, TRUE), STATUS_INVALID_PARAMETER);
}

TEST_F(Strings, AppendCompareAndUpcase) {
    WCHAR buffer[12];
    // Room for 12 characters: the device prefix takes 8 and Mup 3, which makes 11 characters or 22
    // bytes, with the last place left for the terminator.
    UNICODE_STRING path{0, sizeof(buffer), buffer};
    UNICODE_STRING device;
    RtlInitUnicodeString(&device, u"\\Device\\");
    RtlCopyUnicodeString(&path, &device);
    EXPECT_EQ(RtlAppendUnicodeToString(&path, u"Mup"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(path.Buffer, path.Length / 2), u"\\Device\\Mup");
    // Three more characters do not fit the one place left, and Length must stay as it was.
    EXPECT_EQ(RtlAppendUnicodeToString(&path, u"Two"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(path.Length, 22);

    UNICODE_STRING upper;
    RtlInitUnicodeString(&upper, u"\\DEVICE\\MUP");
    EXPECT_TRUE(RtlEqualUnicodeString(&path, &upper, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&path, &upper, FALSE));
    // The first difference is e against E, and the lower-case letter has the higher code.
    EXPECT_GT(RtlCompareUnicodeString(&path, &upper, FALSE), 0);
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00e9'), u'\u00c9');
}

TEST_F(Strings, BoundedWidePrint) {
    WCHAR name[32];
    EXPECT_EQ(RtlStringCbPrintfW(name, sizeof(name), u"\\Device\\Harddisk%d\\Partition%d", 0, 1),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"\\Device\\Harddisk0\\Partition1");
    // Eight characters hold the first seven of the text and the terminator, so the cut text ends
    // after GLOBAL.
    WCHAR tiny[8];
    EXPECT_EQ(RtlStringCbPrintfW(tiny, sizeof(tiny), u"%s", u"\\GLOBAL??\\C:"),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(tiny), u"\\GLOBAL");
    // Seven bytes is not a whole number of characters, so the size is refused before anything is
    // printed.
    EXPECT_EQ(RtlStringCbPrintfW(tiny, 7, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbPrintfW(nullptr, 8, u"x"), STATUS_INVALID_PARAMETER);
}

}  // namespace
