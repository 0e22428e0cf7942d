// The system formatter pseudo-module: reached through the loader like a
// real library, and ending every call it cannot carry out with one DONE that
// reports failure, before touching any volume. (Formatting a volume is
// shown by the console's kernel tests.)

#include "win32/fmifs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/module.h"

namespace {

std::vector<std::string> reports;

BOOLEAN record(FMIFS_CALLBACK_COMMAND command, DWORD, PVOID info) {
    if (command == FMIFS_DONE) reports.push_back(*static_cast<BOOLEAN*>(info) ? "done" : "failed");
    else reports.push_back("command " + std::to_string(command));
    return TRUE;
}

TEST(Fmifs, BadArgumentsEndWithOneFailedDone) {
    const HMODULE library = LoadLibraryW(u"FMIFS");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(GetModuleHandleW(u"fmifs.dll"), library);
    const auto format_ex = reinterpret_cast<PFORMATEX>(GetProcAddress(library, "FormatEx"));
    ASSERT_EQ(format_ex, &FormatEx);
    EXPECT_EQ(GetProcAddress(library, "Chkdsk"), nullptr);

    struct Case { const char* name; const char16_t* root; const char16_t* fs; const char16_t* label; };
    const Case cases[] = {
        {"no root", nullptr, u"FAT", u"Recovery"},
        {"a folder, not a root", u"G:\\Data", u"FAT", u"Recovery"},
        {"no letter", u"1:\\", u"FAT", u"Recovery"},
        {"another file system", u"G:\\", u"NTFS", u"Recovery"},
        {"no file system", u"G:\\", nullptr, u"Recovery"},
        {"a label of 12 characters", u"G:\\", u"FAT", u"RecoveryDisk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        std::u16string root = c.root ? c.root : u"", fs = c.fs ? c.fs : u"", label = c.label;
        format_ex(c.root ? root.data() : nullptr, FMIFS_REMOVABLE_MEDIA, c.fs ? fs.data() : nullptr,
                  label.data(), FALSE, 0, record);
        EXPECT_EQ(reports, std::vector<std::string>{"failed"});
    }
    EXPECT_TRUE(FreeLibrary(library));
}

}  // namespace
