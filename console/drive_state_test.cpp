// The drive state of a recovery medium as a table of volume answers, and the
// recovery volume filter.

#include "drive_state.h"

#include <gtest/gtest.h>

#include <string>

#include "support/recording_sink.h"
#include "support/temp_machine.h"

namespace {

// The table pins the order in which the answers count: a missing volume answer decides first, then
// the file system name, then the free space.
TEST(ConsoleDriveState, Classification) {
    struct Case {
        const char* name;
        bool volume_read;
        std::u16string file_system;
        bool free_read;
        ULONGLONG free_bytes;
        DWORD expected;
    };
    // A name counts as FAT when it holds those letters anywhere and in either case, so exFAT
    // passes the name check and fails only on its 0 free bytes. The room needed is 16384 bytes:
    // 16383 is too full, 16384 is usable. An unreadable free space gives the same state as a
    // foreign file system.
    const Case cases[] = {
        {"FAT, one byte short", true, u"FAT", true, 16383, VXLX_DRIVE_TOO_FULL},
        {"FAT, just enough", true, u"FAT", true, 16384, VXLX_DRIVE_USABLE},
        {"FAT32", true, u"FAT32", true, 1 << 20, VXLX_DRIVE_USABLE},
        {"fat in lower case", true, u"fat", true, 1 << 20, VXLX_DRIVE_USABLE},
        {"FAT somewhere in the name", true, u"exFAT", true, 0, VXLX_DRIVE_TOO_FULL},
        {"NTFS", true, u"NTFS", true, 1 << 20, VXLX_DRIVE_NOT_FAT},
        {"no name", true, u"", true, 1 << 20, VXLX_DRIVE_NOT_FAT},
        {"no volume information", false, u"", true, 1 << 20, VXLX_DRIVE_NO_VOLUME},
        {"free space unknown", true, u"FAT16", false, 0, VXLX_DRIVE_NOT_FAT},
        {"256 characters", true, u"FAT" + std::u16string(253, u'x'), true, 1 << 20,
         VXLX_DRIVE_USABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VXLX_classify_drive(c.volume_read, c.file_system, c.free_read, c.free_bytes),
                  c.expected);
    }
}

TEST(ConsoleDriveState, AFolderVolumeAndNoVolumeAtAll) {
    // Only R: is mapped to a folder; the letter Q used below has no entry and so no volume.
    TempMachine machine("[folders]\nR:\\ = medium\n");
    std::filesystem::create_directories(machine.path("medium"));
    RecordingSink sink;

    // A folder of this machine answers as NTFS.
    ULONGLONG free = 7;
    // A marker value: the call has to replace it for the NTFS check to hold.
    std::u16string name = u"kept";
    EXPECT_EQ(Vxlx_test_drive_state(u'R', free, name), VXLX_DRIVE_NOT_FAT);
    EXPECT_EQ(name, u"NTFS");
    EXPECT_GT(free, 0u);

    // No volume: state 1 and the outputs untouched.
    free = 7;
    // The R: call overwrote the marker, so it is set again. The loop does not renew it between
    // letters, so a write by one call fails the later checks too.
    name = u"kept";
    // Q is a letter without a volume, while the digit and the null character are no drive letters
    // at all.
    for (const WCHAR letter : {u'Q', u'1', u'\0'}) {
        EXPECT_EQ(Vxlx_test_drive_state(letter, free, name), VXLX_DRIVE_NO_VOLUME);
        EXPECT_EQ(free, 7u);
        EXPECT_EQ(name, u"kept");
    }
    bool traced = false;
    for (const auto& line : sink.lines()) traced |= line.find("Vxlx_test_drive_state") != std::string::npos;
    EXPECT_TRUE(traced);
}

TEST(ConsoleDriveState, TheBackupWizardsRefreshNamesTheMediaFormat) {
    TempMachine machine("[folders]\nR:\\ = medium\n");
    std::filesystem::create_directories(machine.path("medium"));
    const VXLX_backup_drive_state folder = VXLX_refresh_drive_state(u'R');
    EXPECT_EQ(folder.state, VXLX_DRIVE_NOT_FAT);
    EXPECT_GT(folder.free_bytes, 0u);
    EXPECT_EQ(folder.media_format, u"Current media format: NTFS");
    const VXLX_backup_drive_state none = VXLX_refresh_drive_state(u'Q');
    EXPECT_EQ(none.state, VXLX_DRIVE_NO_VOLUME);
    // The refresh returns a new record, so a missing volume shows 0 bytes here instead of a kept
    // value, and the text keeps its prefix with no name behind it.
    EXPECT_EQ(none.free_bytes, 0u);
    EXPECT_EQ(none.media_format, u"Current media format: ");
}

TEST(ConsoleDriveState, RecoveryVolumeFilter) {
    struct Case {
        std::u16string label;
        bool left_out;
    };
    // Labels compare without regard to case. LX_TOOLS matches as a prefix, so LX_TOOLS2 is left
    // out, while LX_RECOVERY and OS_TOOLS must match whole: LX_RECOVERY1 and OS_TOOLS2 stay.
    const Case cases[] = {
        {u"lx_recovery", true}, {u"LX_RECOVERY", true}, {u"os_tools", true},
        {u"OS_TOOLS", true},    {u"LX_TOOLS", true},    {u"LX_TOOLS2", true},
        {u"lx_tools_x", true},  {u"LX_TOOL", false},    {u"", false},
        {u"OS_TOOLS2", false},  {u"LX_RECOVERY1", false}, {u"DATA", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label.begin(), c.label.end()));
        EXPECT_EQ(VXLX_is_recovery_volume(c.label), c.left_out);
    }
}

}  // namespace
