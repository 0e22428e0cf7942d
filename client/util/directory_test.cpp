// directory_exists and file_exists follow the first match of the folder
// search.

#include "util/directory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_machine.h"

namespace {

// Builds one temporary folder holding files and subfolders, then asks both directory_exists and
// file_exists about every path in a table, so each row fixes a pair of answers. A missing name
// makes both false, which is why neither function can stand in for the negation of the other.
TEST(DirectoryExists, FirstMatchDecidesFolderOrFile) {
    TempMachine m;
    std::filesystem::create_directory(m.path("Sub"));
    std::ofstream(m.path("file.txt")) << "x";
    std::ofstream(m.path("a.cfg")) << "x";  // sorts before the folder "b.cfg"
    std::filesystem::create_directory(m.path("b.cfg"));
    struct Case { const char* name; std::u16string path; bool folder, file; };
    const Case cases[] = {
        {"folder", m.wide("Sub"), true, false},
        {"folder named in another case", m.wide("SUB"), true, false},
        {"file", m.wide("file.txt"), false, true},
        {"missing", m.wide("none"), false, false},
        {"trailing backslash finds nothing", m.wide("Sub") + u"\\", false, false},
        {"pattern whose first match is a file", m.wide("*.cfg"), false, true},
        {"the machine folder itself", m.wide(""), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(directory_exists(c.path.c_str()), c.folder);
        EXPECT_EQ(file_exists(c.path.c_str()), c.file);
    }
    // Null is asked apart from the table, whose paths are strings and cannot be null.
    EXPECT_FALSE(directory_exists(nullptr));
    EXPECT_FALSE(file_exists(nullptr));
}

}  // namespace
