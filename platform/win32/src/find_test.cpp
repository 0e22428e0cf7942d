// Folder searches: order, patterns, "." and "..", and the end of a search.

#include "win32/find.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace {

// Runs searches over small real folders and compares the names, their order and the errors.
// find_all takes one search from its first call to its close and checks on the way that it ends
// with ERROR_NO_MORE_FILES. An empty list means the first call failed, and error then receives the
// reason. FindTest builds the same files and folder for each of its tests.
std::vector<std::string> find_all(const std::u16string& pattern, DWORD* error = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    const HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = GetLastError();
        return names;
    }
    // The first call has already filled data, so the name is taken before the next one is asked
    // for.
    do names.push_back(win32::utf16_to_utf8(data.cFileName));
    while (FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
}

class FindTest : public ::testing::Test {
protected:
    FindTest() {
        // Each file holds its own name as its text, so noext is five bytes long.
        for (const char* name : {"b.DLL", "A.dll", "c.dlm", "noext"})
            std::ofstream(m_.path(name)) << name;
        std::filesystem::create_directory(m_.path("Sub"));
    }
    std::u16string in(const char* pattern) { return m_.wide("") + u"\\" + win32::utf8_to_utf16(pattern); }
    TempMachine m_;
};

TEST_F(FindTest, OrderAndPatterns) {
    using V = std::vector<std::string>;
    EXPECT_EQ(find_all(in("*.DLL")), (V{"A.dll", "b.DLL"}));
    const V all = find_all(in("*"));
    // Two dot entries, four files and Sub make seven; the machine's folder may hold more.
    ASSERT_GE(all.size(), 7u);
    EXPECT_EQ(all[0], ".");
    EXPECT_EQ(all[1], "..");
    // Starts at the first pair of ordinary names, after the dot entries. Strictly less also rules
    // out a name listed twice.
    for (std::size_t i = 3; i < all.size(); ++i)
        EXPECT_LT(win32::compare_ordinal_ignore_case(win32::utf8_to_utf16(all[i - 1]),
                                                     win32::utf8_to_utf16(all[i])),
                  0);
    EXPECT_EQ(find_all(in("*.*")), all);  // names without a dot too
    EXPECT_EQ(find_all(in("?.dl?")), (V{"A.dll", "b.DLL", "c.dlm"}));
    // A plain name given in another case comes back as it is spelled on disk.
    EXPECT_EQ(find_all(in("SUB")), (V{"Sub"}));
}

TEST_F(FindTest, AttributesAndSizes) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(in("sub").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
    h = FindFirstFileW(in("noext").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    FindClose(h);
}

TEST(FindMapped, AMappedFolderIsFoundByItsWindowsName) {
    TempMachine m("[folders]\nC:\\Program Files\\Vx = install\n");
    std::filesystem::create_directories(m.path("install/Sub"));
    WIN32_FIND_DATAW data;
    const HANDLE h = FindFirstFileW(u"c:\\program files\\VX", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The real folder is called install, so the answer takes the spelling of the request, VX, and
    // not the Vx of the mapping.
    EXPECT_EQ(win32::utf16_to_utf8(data.cFileName), "VX");
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
    // Below the mapped folder the real name differs from the request just in case, so Sub is
    // reported as on disk.
    EXPECT_EQ(find_all(u"C:\\Program Files\\Vx\\sub"), (std::vector<std::string>{"Sub"}));
}

TEST_F(FindTest, Failures) {
    struct Case { const char* name; std::u16string pattern; DWORD error; };
    const Case cases[] = {
        {"no match", in("*.exe"), ERROR_FILE_NOT_FOUND},
        {"missing folder", in("none\\*"), ERROR_PATH_NOT_FOUND},
        {"trailing backslash", in("Sub\\"), ERROR_FILE_NOT_FOUND},
        {"unrouted drive", u"Q:\\*", ERROR_PATH_NOT_FOUND},
        {"bad character", in("a|b"), ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row, so an error left from the row before cannot satisfy the check.
        DWORD error = 0;
        EXPECT_TRUE(find_all(c.pattern, &error).empty());
        EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(FindClose(reinterpret_cast<HANDLE>(0x4444)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
