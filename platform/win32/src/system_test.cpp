// Machine facts: version and name from machine.ini, folders, drives, the
// environment, language ids and code pages.

#include "win32/system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "support/temp_machine.h"
#include "win32/code_pages.h"
#include "win32/errors.h"
#include "win32/language.h"
#include "win32/text.h"
#include "win32/volumes.h"

namespace {

using win32::utf16_to_utf8;

// Checks the system, drive, language, arithmetic and code page calls through their public
// functions. Tests that depend on machine settings first create a TempMachine, either with the
// XP-like text below or with defaults, and then query it. The language tests steer their calls
// through the LANG variable instead, and the arithmetic and code page tests need no setup.
// Table-driven cases add a trace so that a failure names its input.
constexpr HRESULT kOk = 0;
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);

// Drive D is the system drive and has no letter section of its own, yet the drive tests expect it
// beside E and F. Disk 1 is removable, which makes F the removable letter.
const char* const kXpMachine =
    "[machine]\nComputerName = XP-LAB\nVersion = 5.1.2600\nServicePack = Service Pack 3\n"
    "SystemDrive = D:\n"
    "[disk.0]\n[disk.1]\nRemovable = yes\n"
    "[letter.E]\nDisk = 0\n[letter.F]\nDisk = 1\n";

TEST(System, VersionNameAndFoldersFromMachineIni) {
    TempMachine m(kXpMachine);
    OSVERSIONINFOEXW ex{};
    // The size must be set before the call, since it decides whether the record is accepted and
    // how much of it is filled.
    ex.dwOSVersionInfoSize = sizeof ex;
    ASSERT_TRUE(GetVersionExW(&ex));
    EXPECT_EQ(ex.dwMajorVersion, 5u);
    EXPECT_EQ(ex.dwMinorVersion, 1u);
    EXPECT_EQ(ex.dwBuildNumber, 2600u);
    EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(utf16_to_utf8(ex.szCSDVersion), "Service Pack 3");
    OSVERSIONINFOEXW through_base{};  // the extended record passed as the plain one
    through_base.dwOSVersionInfoSize = sizeof through_base;
    // The cast selects the plain overload, while the size still announces the extended record; the
    // product type must be filled all the same.
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&through_base)));
    EXPECT_EQ(through_base.dwMinorVersion, 1u);
    EXPECT_EQ(through_base.wProductType, VER_NT_WORKSTATION);
    OSVERSIONINFOW bad{};
    // 100 matches neither record size, so the call must fail.
    bad.dwOSVersionInfoSize = 100;
    EXPECT_FALSE(GetVersionExW(&bad));

    WCHAR name[16];
    // Three units cannot hold "XP-LAB" and its terminator. The failed call stores 7 in size, and
    // the next call passes that value straight back as its capacity.
    DWORD size = 3;
    EXPECT_FALSE(GetComputerNameW(name, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 7u);
    ASSERT_TRUE(GetComputerNameW(name, &size));
    EXPECT_EQ(utf16_to_utf8(name), "XP-LAB");

    WCHAR path[MAX_PATH];
    // A successful copy counts "D:" without its terminator, hence 2.
    EXPECT_EQ(GetEnvironmentVariableW(u"SystemDrive", path, MAX_PATH), 2u);
    EXPECT_EQ(utf16_to_utf8(path), "D:");
    EXPECT_EQ(GetEnvironmentVariableW(u"VX_NO_SUCH_VARIABLE", path, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    EXPECT_EQ(GetWindowsDirectoryW(path, 3), 11u);  // "D:\Windows" + NUL
    // 10 units of "D:\Windows" plus 9 of "\system32"; the terminator is not counted because the
    // text fitted.
    EXPECT_EQ(GetSystemDirectoryW(path, MAX_PATH), 19u);
    EXPECT_EQ(utf16_to_utf8(path), "D:\\Windows\\system32");

    // Version 5 puts shared data under "Documents and Settings"; with the
    // create flag the folder appears in the machine's users directory.
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), kOk);
    EXPECT_EQ(utf16_to_utf8(path), "D:\\Documents and Settings\\All Users\\Application Data");
    EXPECT_TRUE(std::filesystem::is_directory(m.path("users/All Users/Application Data")));
    // An id the folder lookup does not know is refused instead of being given some default path.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x77, nullptr, 0, path), kInvalidArgument);
}

TEST(System, DefaultsAndVersion6Layout) {
    // With no settings text the defaults apply: version 6.0 on drive C, so shared data moves to
    // ProgramData.
    TempMachine m;
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(GetVersionExW(&v));
    EXPECT_EQ(v.dwMajorVersion, 6u);
    EXPECT_EQ(v.dwMinorVersion, 0u);
    WCHAR path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), kOk);
    EXPECT_EQ(utf16_to_utf8(path), "C:\\ProgramData");
}

TEST(Drives, LettersTypesAndStrings) {
    TempMachine m(kXpMachine);
    // Bit 0 stands for A, so D, E and F are bits 3, 4 and 5.
    EXPECT_EQ(GetLogicalDrives(), (1u << 3) | (1u << 4) | (1u << 5));
    WCHAR list[32];
    // Each root takes 4 units with its NUL, so three take 12. A short buffer reports 13, adding
    // the NUL that closes the list, while success reports 12.
    EXPECT_EQ(GetLogicalDriveStringsW(3, list), 13u);
    ASSERT_EQ(GetLogicalDriveStringsW(32, list), 12u);
    EXPECT_EQ(std::u16string(list, 13), std::u16string(u"D:\\\0E:\\\0F:\\\0", 13));
    struct Case { const char16_t* root; UINT type; };
    // The roots vary in form on purpose: lower case, no trailing slash, an unassigned letter and a
    // network share.
    const Case cases[] = {
        {u"D:\\", DRIVE_FIXED}, {u"e:\\", DRIVE_FIXED}, {u"F:", DRIVE_REMOVABLE},
        {u"Q:\\", DRIVE_NO_ROOT_DIR}, {u"\\\\server\\share\\", DRIVE_REMOTE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.root));
        EXPECT_EQ(GetDriveTypeW(c.root), c.type);
    }
}

TEST(Drives, VolumeFactsOfARealDirectory) {
    TempMachine m;
    WCHAR fs[16];
    DWORD serial = 0, max_name = 0;
    ASSERT_TRUE(GetVolumeInformationW(m.wide().c_str(), nullptr, 0, &serial, &max_name, nullptr, fs, 16));
    EXPECT_EQ(utf16_to_utf8(fs), "NTFS");
    EXPECT_EQ(max_name, 255u);
    ULARGE_INTEGER free{}, total{}, all_free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(m.wide().c_str(), &free, &total, &all_free));
    EXPECT_GT(total.QuadPart, 0u);
    // Host disk sizes vary, so only relations are checked: the space free to the caller cannot
    // exceed all free space.
    EXPECT_LE(free.QuadPart, all_free.QuadPart);
    DWORD spc = 0, bps = 0, free_clusters = 0, clusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceW(m.wide().c_str(), &spc, &bps, &free_clusters, &clusters));
    EXPECT_EQ(bps, 512u);
    // Q has no mapping here; every output is null, so the failure must come from the root itself.
    EXPECT_FALSE(GetVolumeInformationW(u"Q:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(Language, FromLang) {
    struct Case { const char* lang; LANGID id; };
    // The low 10 bits hold the language and the bits above them the region: fr is 0x040C and fr_CA
    // 0x0C0C. Encoding and modifier suffixes do not count, and unset, C, POSIX or unknown names
    // give 0x0409.
    const Case cases[] = {
        {nullptr, 0x0409}, {"C", 0x0409}, {"POSIX", 0x0409}, {"de_DE.UTF-8", 0x0407},
        {"fr_CA", 0x0C0C}, {"fr", 0x040C}, {"pt_BR.utf8@x", 0x0416}, {"xx_YY", 0x0409},
        {"en_GB.UTF-8", 0x0809},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang ? c.lang : "unset");
        if (c.lang) ::setenv("LANG", c.lang, 1);
        else ::unsetenv("LANG");
        // Both calls must follow LANG as it changes within one process, so a value kept from the
        // first case would fail the later ones.
        EXPECT_EQ(GetUserDefaultLangID(), c.id);
        EXPECT_EQ(GetSystemDefaultUILanguage(), c.id);
    }
}

TEST(Language, LongDateOrderFollowsTheLanguage) {
    struct Case { const char* lang; WCHAR order; };
    // The digit is the order of the long date: 0 for month-day-year, 1 for day-month-year, 2 for
    // year-month-day.
    const Case cases[] = {
        {"en_US.UTF-8", u'0'}, {"en_GB.UTF-8", u'1'}, {"de_DE", u'1'}, {"ja_JP", u'2'}, {"zh_CN", u'2'},
    };
    WCHAR data[4];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        ::setenv("LANG", c.lang, 1);
        EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ILDATE, data, 4), 2);
        EXPECT_EQ(data[0], c.order);
        EXPECT_EQ(data[1], 0);
    }
    ::unsetenv("LANG");
    // The count includes the terminator: a null buffer of size 0 asks for the length and gets 2,
    // while a capacity of 1 fails.
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ILDATE, nullptr, 0), 2);
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ILDATE, data, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, 0x1F, data, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    // A specific locale id is refused, even one that LANG could select.
    EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_ILDATE, data, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Arithmetic, MulDivRoundsHalfAwayFromZeroAndRefusesWhatDoesNotFit) {
    struct Case { int number, numerator, denominator, result; };
    // 8 * 96 / 72 is 10.67 and gives 11, and 10 * 96 / 72 is 13.33 and gives 13. A zero divisor or
    // a result beyond 32 bits gives -1, but a large product is fine if the quotient fits, as the
    // last case shows.
    const Case cases[] = {
        {8, 96, 72, 11}, {10, 96, 72, 13}, {-8, 96, 72, -11}, {3, 1, 2, 2}, {-3, 1, 2, -2},
        {3, 1, -2, -2}, {5, 7, 0, -1}, {0x7FFFFFFF, 2, 1, -1}, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.number << " * " << c.numerator << " / " << c.denominator);
        EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.result);
    }
}

TEST(CodePages, AnsiIsLatin1AndUtf8IsChecked) {
    WCHAR wide[16];
    // A length of -1 means the text ends at its NUL, which is then converted and counted: 4
    // letters plus 1.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "caf\xE9", -1, wide, 16), 5);
    EXPECT_EQ(wide[3], u'\u00E9');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC5\x81x", 3, nullptr, 0), 2);
    // The same malformed byte fails under the strict flag and becomes U+FFFD without it.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, wide, 16), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF", 2, wide, 16), 2);
    EXPECT_EQ(wide[1], u'\uFFFD');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdef", 6, wide, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(1253, 0, "a", 1, wide, 16), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    char narrow[16];
    BOOL used = FALSE;
    // U+0141 lies above 0xFF, so the caller's "#" replaces it and the flag is set; U+00E9 keeps
    // its value as one byte.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u0141\u00E9", -1, narrow, 16, "#", &used), 3);
    EXPECT_STREQ(narrow, "#\xE9");
    EXPECT_TRUE(used);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u0141", 1, narrow, 16, nullptr, nullptr), 2);
    // UTF-8 can encode every character, so asking whether a default was used is refused as a bad
    // parameter.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"x", 1, narrow, 16, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
