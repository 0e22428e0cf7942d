// How paths are canonicalised and routed: mapped folders, case-insensitive
// names, ".." at a mapped root, and the errors of bad or unroutable paths.

#include "win32/paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/text.h"

namespace win32 {
namespace {

// The second mapping lies inside the first, while the folders they lead to, install and deep, are
// siblings on disk. A lookup that stopped at the shorter prefix would therefore give
// install/DEEP/new.txt where the table below expects deep/new.txt.
const char* const kIni =
    "[folders]\n"
    "C:\\Program Files\\Vx = install\n"
    "C:\\Program Files\\Vx\\Deep = deep\n";

class PathTable : public ::testing::Test {
protected:
    // The files have to exist on disk, because the expected local paths carry the names as stored
    // there and not as the caller typed them.
    PathTable() : m_(kIni) {
        std::filesystem::create_directories(m_.path("install/Sub"));
        std::filesystem::create_directories(m_.path("deep"));
        std::ofstream(m_.path("install/Sub/File.txt")) << "f";
        // Two files whose names differ only in case, so the temporary folder must be on a
        // case-sensitive file system; elsewhere the second write would replace the first. 'A'
        // (0x41) sorts before 'a' (0x61), which is why a request for "Abc" is expected to find
        // ABC.
        std::ofstream(m_.path("install/abc")) << "lower";
        std::ofstream(m_.path("install/ABC")) << "upper";
    }
    std::string real(const char* relative) { return m_.path(relative).string(); }
    TempMachine m_;
};

// The canonical Windows form keeps the caller's upper and lower case, while the local path takes
// the case found on disk.
TEST_F(PathTable, RoutesAndCanonicalForms) {
    struct Case {
        const char* name;
        std::u16string path;
        PathRoute route;
        std::string local;        // for local routes
        std::u16string windows;   // canonical form
    };
    // Dots are resolved on the text alone: "Sub/x/.." gives Sub although no x exists. In the row
    // that climbs, the first two ".." remove Vx and Program Files and the third finds nothing left
    // to remove, so the result is C:\etc\passwd. No mapping covers that, hence the kernel route
    // and not a file of the host.
    const Case cases[] = {
        {"mapped, names matched ignoring case", u"c:\\PROGRAM FILES\\vx\\sub\\FILE.TXT",
         PathRoute::local, real("install/Sub/File.txt"), u"C:\\PROGRAM FILES\\vx\\sub\\FILE.TXT"},
        {"slashes, dots, trailing dots and spaces", u"C:/Program Files/Vx/./Sub/x/../File.txt. .",
         PathRoute::local, real("install/Sub/File.txt"), u"C:\\Program Files\\Vx\\Sub\\File.txt"},
        {"first of several case matches in ordinal order", u"C:\\Program Files\\Vx\\Abc",
         PathRoute::local, real("install/ABC"), u"C:\\Program Files\\Vx\\Abc"},
        {"exact name wins", u"C:\\Program Files\\Vx\\abc", PathRoute::local, real("install/abc"),
         u"C:\\Program Files\\Vx\\abc"},
        {"longest mapped prefix", u"C:\\Program Files\\Vx\\DEEP\\new.txt", PathRoute::local,
         real("deep/new.txt"), u"C:\\Program Files\\Vx\\DEEP\\new.txt"},
        {"the mapped folder itself", u"C:\\Program Files\\Vx\\", PathRoute::local,
         real("install"), u"C:\\Program Files\\Vx"},
        {"'..' cannot climb out of a mapped root", u"C:\\Program Files\\Vx\\..\\..\\..\\etc\\passwd",
         PathRoute::kernel, "", u"C:\\etc\\passwd"},
        {"unmapped drive path", u"d:\\data\\x.bin", PathRoute::kernel, "", u"D:\\data\\x.bin"},
        {"bare drive is its root", u"E:", PathRoute::kernel, "", u"E:\\"},
        {"device", u"\\\\.\\VAULTRIX", PathRoute::kernel, "", u"\\\\.\\VAULTRIX"},
        {"volume of a letter", u"\\\\.\\d:", PathRoute::kernel, "", u"\\\\.\\d:"},
        {"share", u"\\\\Vaultrix\\VxFs\\DataStore", PathRoute::kernel, "",
         u"\\\\Vaultrix\\VxFs\\DataStore"},
        {"pipe", u"\\\\.\\PIPE\\Vaultrix.Lx.Client", PathRoute::pipe, "",
         u"\\\\.\\PIPE\\Vaultrix.Lx.Client"},
        {"Linux absolute path", u"\\tmp\\..\\etc\\.\\hostname", PathRoute::local, "/etc/hostname",
         u"\\etc\\hostname"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResolvedPath out;
        // A failed resolve ends the test here, as the fields compared below would mean nothing.
        ASSERT_EQ(resolve_path(c.path, out), ERROR_SUCCESS);
        EXPECT_EQ(out.route, c.route);
        EXPECT_EQ(utf16_to_utf8(out.windows), utf16_to_utf8(c.windows));
        // Rows with another route leave their local path empty, and it is not compared.
        if (c.route == PathRoute::local) {
            EXPECT_EQ(out.local, c.local);
        }
    }
}

TEST_F(PathTable, Errors) {
    struct Case { const char* name; std::u16string path; DWORD error; };
    // The prefix "C:\Program Files\Vx\" is 20 characters, so 239 more make 259, the longest path
    // that fits; one further character makes 260. No such file exists, and the first row still
    // expects success: the last name need not be there to resolve.
    const std::u16string long_name = u"C:\\Program Files\\Vx\\" + std::u16string(239, u'a');
    // The row with an embedded NUL passes its length, 8, because building the string from the
    // pointer alone would stop at the NUL and test a valid path.
    const Case cases[] = {
        {"259 characters fit", long_name, ERROR_SUCCESS},
        {"260 characters do not", long_name + u"b", ERROR_FILENAME_EXCED_RANGE},
        {"a name over 255", u"\\tmp\\" + std::u16string(256, u'n'), ERROR_FILENAME_EXCED_RANGE},
        {"'<'", u"C:\\Program Files\\Vx\\a<b", ERROR_INVALID_NAME},
        {"'|'", u"\\tmp\\a|b", ERROR_INVALID_NAME},
        {"colon inside", u"C:\\Program Files\\Vx\\a:b", ERROR_INVALID_NAME},
        {"wildcard in a name", u"C:\\Program Files\\Vx\\*.txt", ERROR_INVALID_NAME},
        {"control character", u"\\tmp\\a\x01", ERROR_INVALID_NAME},
        {"embedded NUL", std::u16string(u"\\tmp\\a\0b", 8), ERROR_INVALID_NAME},
        {"share without its share name", u"\\\\server", ERROR_PATH_NOT_FOUND},
        {"empty", u"", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResolvedPath out;
        EXPECT_EQ(resolve_path(c.path, out), c.error);
    }
    // The same text as the wildcard row above, now accepted: wildcards are an error unless the
    // caller says the path is a pattern.
    ResolvedPath pattern;
    EXPECT_EQ(resolve_path(u"C:\\Program Files\\Vx\\*.txt", pattern, PathUse::pattern),
              ERROR_SUCCESS);
}

TEST_F(PathTable, OpeningWithoutARouteFailsAsOnAMachineWithoutIt) {
    struct Case { const char* name; const char16_t* path; DWORD error; };
    // An unmapped drive or share fails as a missing path, a device or pipe nobody serves as a
    // missing file. In the last row it is the folder "no" that is missing, not just the final
    // name, so the error is the one for paths.
    const Case cases[] = {
        {"drive letter", u"D:\\data\\x.bin", ERROR_PATH_NOT_FOUND},
        {"'..' out of a mapped root", u"C:\\Program Files\\Vx\\..\\..\\x", ERROR_PATH_NOT_FOUND},
        {"share", u"\\\\Vaultrix\\VxFs\\x", ERROR_PATH_NOT_FOUND},
        {"device", u"\\\\.\\VAULTRIX", ERROR_FILE_NOT_FOUND},
        {"pipe", u"\\\\.\\Pipe\\Vaultrix.Lx.Client", ERROR_FILE_NOT_FOUND},
        {"missing folder on a mapped path", u"C:\\Program Files\\Vx\\no\\x", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CreateFileW(c.path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr),
                  INVALID_HANDLE_VALUE);
        // Read straight after the failed open, since a later call may replace the thread's last
        // error.
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// The way back from host path to Windows path. A mapped folder is spelled as in the ini, so deep
// on disk comes back as Deep, and a host path under no mapping keeps its place with backslashes
// and no drive letter.
TEST_F(PathTable, WindowsFormOfARealPath) {
    EXPECT_EQ(utf16_to_utf8(windows_form_of(real("install/Sub/File.txt"))),
              "C:\\Program Files\\Vx\\Sub\\File.txt");
    EXPECT_EQ(utf16_to_utf8(windows_form_of(real("deep"))), "C:\\Program Files\\Vx\\Deep");
    EXPECT_EQ(utf16_to_utf8(windows_form_of("/etc/hostname")), "\\etc\\hostname");
}

TEST(Pattern, DosWildcards) {
    struct Case { const char16_t* pattern; const char16_t* name; bool match; };
    // "*.*" and "file.*" match names without a dot, yet "*.dll" does not match "dll": only a
    // trailing ".*" may stand for nothing. "?" takes one character, so "?.txt" refuses "ab.txt".
    const Case cases[] = {
        {u"*.DLL", u"a.dll", true},    {u"*.DLL", u"a.dlm", false}, {u"*.*", u"noext", true},
        {u"*", u"x.y.z", true},        {u"?.txt", u"ab.txt", false}, {u"a?c", u"ABC", true},
        {u"*.dll", u"dll", false},     {u"vx*.d?l", u"VxAes.DLL", true}, {u"file.*", u"file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.pattern) + " ~ " + utf16_to_utf8(c.name));
        EXPECT_EQ(matches_pattern(c.pattern, c.name), c.match);
    }
}

}  // namespace
}  // namespace win32
