// directory_exists follows the first match of the folder search.

#include "util/directory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_machine.h"

namespace {

TEST(DirectoryExists, FirstMatchDecides) {
    TempMachine m;
    std::filesystem::create_directory(m.path("Sub"));
    std::ofstream(m.path("file.txt")) << "x";
    std::ofstream(m.path("a.cfg")) << "x";  // sorts before the folder "b.cfg"
    std::filesystem::create_directory(m.path("b.cfg"));
    struct Case { const char* name; std::u16string path; bool folder; };
    const Case cases[] = {
        {"folder", m.wide("Sub"), true},
        {"folder named in another case", m.wide("SUB"), true},
        {"file", m.wide("file.txt"), false},
        {"missing", m.wide("none"), false},
        {"trailing backslash finds nothing", m.wide("Sub") + u"\\", false},
        {"pattern whose first match is a file", m.wide("*.cfg"), false},
        {"the machine folder itself", m.wide(""), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(directory_exists(c.path.c_str()), c.folder);
    }
    EXPECT_FALSE(directory_exists(nullptr));
}

}  // namespace
