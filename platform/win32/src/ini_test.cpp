// Private-profile reading and writing: lookups, name lists, truncation,
// numbers, in-place edits that keep everything else, encodings, bad files.

#include "win32/ini.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/text.h"

namespace {

using win32::utf16_to_utf8;

// Checks the profile calls from both sides, through the API and through the raw bytes on disk. A
// test lays down exact bytes with put, calls get, write or the API itself, and then compares
// results, last error or the file as bytes returns it. The fixture's TempMachine supplies the
// folder, and file_ names vx.ini in it the way the API expects. Raw access uses standard streams
// in binary mode, so line ends and encodings are seen without the code under test in between.
class Ini : public ::testing::Test {
protected:
    // The stream is a temporary that closes at the end of the statement, so the bytes are written
    // out before the next call opens the file. Earlier contents are replaced.
    void put(const std::string& bytes) { std::ofstream(m_.path("vx.ini"), std::ios::binary) << bytes; }
    std::string bytes() {
        std::ifstream in(m_.path("vx.ini"), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string get(const char16_t* section, const char16_t* key, const char16_t* fallback = u"dflt",
                    DWORD size = 256, DWORD* result = nullptr) {
        // The '#' filling makes units the call did not write show up in a comparison.
        std::u16string out(size, u'#');
        const DWORD n = GetPrivateProfileStringW(section, key, fallback, out.data(), size, file_.c_str());
        if (result) *result = n;
        // A list has NULs inside, where c_str() would stop after the first name, so it is cut by
        // length instead.
        if (!section || !key) {  // a list: up to and including its double NUL
            out.resize(std::min<std::size_t>(size, out.find(std::u16string(2, u'\0')) + 2));
            return utf16_to_utf8(out);
        }
        return utf16_to_utf8(out.c_str());
    }
    bool write(const char16_t* section, const char16_t* key, const char16_t* value) {
        return WritePrivateProfileStringW(section, key, value, file_.c_str());
    }
    TempMachine m_;
    // Must stay declared behind m_, which its initializer uses.
    std::u16string file_ = m_.wide("vx.ini");
};

// The text mixes both line ends and repeats the Debug section in another case with Trace=2, so the
// lookups also show that the later section is not consulted.
TEST_F(Ini, ReadingRules) {
    put("; comment\r\n"
        "[Debug]\r\n"
        "  Trace = 1 \r\n"
        "Quoted=\"  spaced  \"\r\n"
        "Single='x'\r\n"
        "Half=\"open\r\n"
        "Empty=\r\n"
        "NoEquals\r\n"
        "[ Algorithm ]\n"
        "Default.ID=17\n"
        "[debug]\n"
        "Trace=2\n"
        "[Last]\n"
        "Key=no newline at the end");
    struct Case { const char* name; const char16_t* section; const char16_t* key; const char* value; };
    const Case cases[] = {
        {"trimmed, any case", u"DEBUG", u"trace", "1"},
        {"names trimmed too", u" Algorithm", u"Default.ID ", "17"},
        {"quotes stripped, inside kept", u"Debug", u"Quoted", "  spaced  "},
        {"single quotes", u"Debug", u"Single", "x"},
        {"unmatched quote kept", u"Debug", u"Half", "\"open"},
        {"empty value is not the default", u"Debug", u"Empty", ""},
        {"line without '=' is no key", u"Debug", u"NoEquals", "dflt"},
        {"first section of a name wins", u"debug", u"Trace", "1"},
        {"last line without newline", u"Last", u"Key", "no newline at the end"},
        {"missing key", u"Debug", u"None", "dflt"},
        {"missing section", u"None", u"Trace", "dflt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.section, c.key), c.value);
    }
    // A null default behaves as an empty one.
    EXPECT_EQ(get(u"Debug", u"None", nullptr), "");
    EXPECT_EQ(get(u"Debug", u"None", u"trailing   "), "trailing");
    get(u"Debug", u"None");
    // The fallback text is returned, yet the last error still tells that the key was not found.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Ini, ListsAndTruncation) {
    put("[A]\r\nk1=1\r\nk2=2\r\n[Bee]\r\n[A]\r\nk3=3\r\n");
    using namespace std::string_literals;
    DWORD n = 0;
    // The s suffix keeps the NULs inside the literal; a plain literal would end at the first. Both
    // A sections are listed, since names are not merged.
    EXPECT_EQ(get(nullptr, nullptr, nullptr, 256, &n), "A\0Bee\0A\0\0"s);
    // 2 + 4 + 2 units; the closing NUL is not counted.
    EXPECT_EQ(n, 8u);
    // The keys come from the first A, so k3 of the second is absent.
    EXPECT_EQ(get(u"a", nullptr, nullptr, 256, &n), "k1\0k2\0\0"s);
    EXPECT_EQ(n, 6u);
    // A section without keys still gives the double NUL, with a count of 0.
    EXPECT_EQ(get(u"Bee", nullptr, nullptr, 256, &n), "\0\0"s);
    EXPECT_EQ(n, 0u);
    // Too small: cut, two NULs, size - 2.
    EXPECT_EQ(get(nullptr, nullptr, nullptr, 5, &n), "A\0B\0\0"s);
    EXPECT_EQ(n, 3u);
    // A value is cut to size - 1.
    EXPECT_EQ(get(u"A", u"k1", nullptr, 1, &n), "");
    EXPECT_EQ(n, 0u);
    put("[S]\r\nlong=abcdef\r\n");
    EXPECT_EQ(get(u"S", u"long", nullptr, 4, &n), "abc");
    EXPECT_EQ(n, 3u);
}

// The default of 99 tells apart the two kinds of failure: an empty or missing value gives 99,
// while "abc" is present and gives 0. The value of g is 2^32 + 1 and wraps to 1.
TEST_F(Ini, Integers) {
    put("[N]\r\na=42\r\nb=-7\r\nc=12abc\r\nd=abc\r\ne=\r\nf=+5\r\ng=4294967297\r\n");
    struct Case { const char16_t* key; UINT value; };
    const Case cases[] = {
        {u"a", 42}, {u"b", static_cast<UINT>(-7)}, {u"c", 12}, {u"d", 0},
        {u"e", 99}, {u"missing", 99}, {u"f", 5}, {u"g", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.key));
        EXPECT_EQ(GetPrivateProfileIntW(u"N", c.key, 99, file_.c_str()), c.value);
    }
    EXPECT_EQ(GetPrivateProfileIntW(u"N", u"a", 99, m_.wide("none.ini").c_str()), 99u);
}

TEST_F(Ini, WritesInPlaceKeepingEverythingElse) {
    // Plain '\n' ends and a last line without one, so that line ends added by a write stand out
    // from those that were there.
    put("; keep me\n[Debug]\nTrace = 0\n\n[Other]\nX=1");
    ASSERT_TRUE(write(u"debug", u"TRACE", u"1"));
    // The key takes the caller's spelling and the blanks around '=' go, but the line keeps its
    // '\n'.
    EXPECT_EQ(bytes(), "; keep me\n[Debug]\nTRACE=1\n\n[Other]\nX=1");
    ASSERT_TRUE(write(u"Debug", u"Level", u"3"));  // after the section's last line
    // The new line ends in "\r\n" even among '\n' lines, and it sits ahead of the blank line.
    EXPECT_EQ(bytes(), "; keep me\n[Debug]\nTRACE=1\nLevel=3\r\n\n[Other]\nX=1");
    ASSERT_TRUE(write(u"Other", u"Y", u"2"));  // a last line without newline gets one
    EXPECT_EQ(bytes(), "; keep me\n[Debug]\nTRACE=1\nLevel=3\r\n\n[Other]\nX=1\r\nY=2\r\n");
    ASSERT_TRUE(write(u"New", u"k", u"v"));
    ASSERT_TRUE(write(u"Debug", u"TRACE", nullptr));
    // A null key removes the whole section, here the header with X and Y, up to the New section
    // added above.
    ASSERT_TRUE(write(u"Other", nullptr, nullptr));
    ASSERT_TRUE(write(u"Other", u"gone", nullptr));  // nothing there: fine
    // The blank line is still there because it belongs to Debug, not to the removed section.
    EXPECT_EQ(bytes(), "; keep me\n[Debug]\nLevel=3\r\n\n[New]\r\nk=v\r\n");
}

TEST_F(Ini, CreatesAndReplacesAtomically) {
    // No vx.ini exists yet: a missing file loads as empty and the save creates it.
    ASSERT_TRUE(write(u"Algorithm", u"Default.ID", u"5"));
    EXPECT_EQ(bytes(), "[Algorithm]\r\nDefault.ID=5\r\n");
    EXPECT_EQ(GetPrivateProfileIntW(u"Algorithm", u"Default.ID", 0, file_.c_str()), 5u);
    // No temporary file is left next to it.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(m_.root())) files += e.is_regular_file();
    EXPECT_EQ(files, 2);  // machine.ini and vx.ini
    ASSERT_TRUE(SetFileAttributesW(file_.c_str(), FILE_ATTRIBUTE_READONLY));
    // The refused write must leave the old value in place, which the last check reads back.
    EXPECT_FALSE(write(u"Algorithm", u"Default.ID", u"6"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetPrivateProfileIntW(u"Algorithm", u"Default.ID", 0, file_.c_str()), 5u);
}

TEST_F(Ini, RefusesNamesAndValuesThatWouldBecomeOtherLines) {
    put("[S]\r\nk=1\r\n");
    struct Case { const char* name; const char16_t* section; const char16_t* key; const char16_t* value; };
    // Each of these, if written, would read back as something else: the first would add a section
    // Evil, and "[T]=1" would be taken for a header.
    const Case cases[] = {
        {"line break in a value", u"S", u"k", u"1\r\n[Evil]\r\nx=y"},
        {"'=' in a key", u"S", u"a=b", u"1"},
        {"line break in a key", u"S", u"a\nb", u"1"},
        {"']' in a section", u"S]x", u"k", u"1"},
        {"key that reads as a section", u"S", u"[T]", u"1"},
        {"empty key", u"S", u" ", u"1"},
        {"empty section", u"", u"k", u"1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(write(c.section, c.key, c.value));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Refusal comes before the file is loaded, so its bytes are untouched.
    EXPECT_EQ(bytes(), "[S]\r\nk=1\r\n");
}

TEST_F(Ini, ABareNameLivesInTheWindowsFolder) {
    ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"k", u"v", u"VxBare.ini"));
    EXPECT_TRUE(std::filesystem::exists(m_.path("windows/VxBare.ini")));
    // The read uses another case to reach the same file. Getting 0 proves that it was found, since
    // a missing file would have given the default of 5.
    EXPECT_EQ(GetPrivateProfileIntW(u"S", u"k", 5, u"vxbare.INI"), 0u);  // "v" is not a number
}

TEST_F(Ini, EncodingsAreKept) {
    // UTF-16LE with BOM stays UTF-16; non-Latin text survives.
    std::string utf16 = "\xFF\xFE";
    // Each unit is written low byte first, so U+0141 becomes 41 01.
    for (char16_t c : std::u16string(u"[S]\r\nk=\u0141\r\n")) utf16 += {char(c & 0xFF), char(c >> 8)};
    put(utf16);
    // The same letter in UTF-8, as get converts its result.
    EXPECT_EQ(get(u"S", u"k"), "\xC5\x81");
    ASSERT_TRUE(write(u"S", u"n", u"\u20AC"));
    std::string expected = "\xFF\xFE";
    for (char16_t c : std::u16string(u"[S]\r\nk=\u0141\r\nn=\u20AC\r\n"))
        expected += {char(c & 0xFF), char(c >> 8)};
    // The mark, the old units and the new euro sign must all be there in UTF-16.
    EXPECT_EQ(bytes(), expected);
    // ANSI bytes above 0x7F read as Latin-1 and come back unchanged.
    put("[S]\r\nk=caf\xE9\r\n");
    EXPECT_EQ(get(u"S", u"k"), "caf\xC3\xA9");
    ASSERT_TRUE(write(u"S", u"x", u"1"));
    // E9 is still a single byte; a detour through UTF-8 would have left two.
    EXPECT_EQ(bytes(), "[S]\r\nk=caf\xE9\r\nx=1\r\n");
}

TEST_F(Ini, BadFilesLoseNothing) {
    // The explicit length is needed because of the NUL inside: 5 bytes of header, 11 of junk line
    // and 5 of "k=1\r\n" make 21.
    std::string binary("[S]\r\n\0\x01\x02\xFF junk\r\nk=1\r\n", 21);
    // A line of 1 MiB is longer than the 64 KiB buffer in load, so it has to be pieced together
    // from several reads.
    const std::string huge(1 << 20, 'h');
    binary += "[Big]\r\nline=" + huge + "\r\n";
    put(binary);
    EXPECT_EQ(get(u"S", u"k"), "1");
    EXPECT_EQ(get(u"Big", u"line", nullptr, 8), "hhhhhhh");
    ASSERT_TRUE(write(u"S", u"k", u"2"));
    std::string after = binary;
    after.replace(after.find("k=1"), 3, "k=2");
    // Apart from the one changed digit the file must match byte for byte, NUL and junk included.
    EXPECT_TRUE(bytes() == after);  // (too big to print)
    // An odd byte at the end of a UTF-16 file stays.
    put(std::string("\xFF\xFE[\0S\0]\0\n\0\x41", 11));
    // The file is the mark, four units and one odd byte, 11 in all. The new key goes in ahead of
    // that byte, which must remain last.
    ASSERT_TRUE(write(u"S", u"a", u"b"));
    EXPECT_EQ(bytes().back(), '\x41');
}

}  // namespace
