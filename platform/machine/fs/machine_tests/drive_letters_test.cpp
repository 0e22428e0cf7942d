// Drive letters of disks attached and removed at run time through
// `vxmachine ctl`, as other processes of the machine see them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fat_tools.h"
#include "machine/kernel_client.h"
#include "support/child_as_user.h"
#include "support/daemon_fixture.h"
#include "support/disk_image_builder.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/volumes.h"

namespace {

// Gives each test a running kernel host with two configured disks and a spare image, then attaches
// and removes disks while it runs. Commands go in through a separate ctl process, and their effect
// is read from a fresh child process, so a letter counts only if the host shows it to others. The
// tests compare whole answer strings, so a change of wording in the host's replies fails them too.
constexpr std::uint64_t first = 2048, count = 8 * 2048;

// Returns void because ASSERT_TRUE needs it; a failed format leaves only this helper, and the
// caller goes on to its next image.
void make_fat_disk(const std::filesystem::path& image, const std::string& label) {
    std::filesystem::create_directories(image.parent_path());
    test_support::DiskImageBuilder(first + count + 2048).primary(0x0E, first, count, true).write_file(image);
    std::string log;
    ASSERT_TRUE(test_support::format_fat(image, first, count, {12, 8, label, 1}, &log)) << log;
}

// What another process of the machine makes of one letter: in the drive
// list or not, its type, and writing NOTE.TXT there (0 or the error).
std::string seen_from_another_process(char16_t letter) {
    return test_support::in_child_as(0, 0, [letter] {
        machine::install_kernel_client();
        // One bit per letter from A: G is 6 places on, so its mask is 0x40.
        const bool listed = GetLogicalDrives() & (1u << (letter - u'A'));
        const std::u16string root{letter, u':', u'\\'};
        const UINT type = GetDriveTypeW(root.c_str());
        const std::u16string file = root + u"NOTE.TXT";
        // OPEN_ALWAYS lets the same letter be looked at repeatedly: the first look creates
        // NOTE.TXT, a later one opens it. The last error is read only on failure, since opening an
        // existing file this way also sets one.
        HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
        DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE) {
            DWORD done = 0;
            if (!WriteFile(h, "note", 4, &done, nullptr) || done != 4) error = GetLastError();
            CloseHandle(h);
        }
        return std::string(listed ? "listed" : "unlisted") + " type=" + std::to_string(type) +
               " open=" + std::to_string(error);
    });
}

class DriveLetters : public DaemonFixture {
protected:
    std::filesystem::path program() const override { return VXMACHINE_PATH; }
    std::string machine_ini() const override {
        // Disk number 1 is left out, so the tests can attach to it.
        return "[boot]\nAlg00 = builtin:test\n"
               "[disk.0]\nImage = disks/disk0.img\n[letter.C]\nDisk = 0\nPartition = 1\n"
               "[disk.2]\nImage = disks/card.img\nRemovable = yes\n[letter.R]\nDisk = 2\nPartition = 1\n";
    }
    void prepare(TempMachine& m) override {
        make_fat_disk(m.path("disks/disk0.img"), "SYSTEM");
        make_fat_disk(m.path("disks/card.img"), "CARD");
        // The configuration does not name this image; it comes into play only through ATTACH_DISK.
        make_fat_disk(m.path("disks/usb.img"), "STICK");
    }
    // `vxmachine ctl` as its own process; its answer's first line.
    std::string ctl(const std::string& command) {
        const std::string out = machine().path("ctl.out").string();
        const std::string line = std::string(VXMACHINE_PATH) + " --machine " + machine().root().string() +
                                 " ctl " + command + " >" + out + " 2>&1";
        // Waits for the command to end, so the answer file is complete when read. The exit status
        // is ignored: the verdict is the answer's first line, empty if nothing was printed.
        std::system(line.c_str());
        std::ifstream in(out);
        std::string first_line;
        std::getline(in, first_line);
        return first_line;
    }
    std::string usb() { return machine().path("disks/usb.img").string(); }
};

TEST_F(DriveLetters, hardening_UsbDiskAttachedAsGIsSeenByOtherProcessesUntilRemoved) {
    const std::string none = "unlisted type=" + std::to_string(DRIVE_NO_ROOT_DIR) + " open=3";
    EXPECT_EQ(seen_from_another_process(u'G'), none);
    ASSERT_EQ(ctl("ATTACH_DISK 1 " + usb() + " G: removable"), "OK");
    EXPECT_EQ(seen_from_another_process(u'G'), "listed type=" + std::to_string(DRIVE_REMOVABLE) + " open=0");
    bool ok = false;
    // Read straight from the image while the disk is still attached, so the bytes must have
    // reached the file before REMOVE_DISK.
    EXPECT_EQ(test_support::mtype(usb(), first, "::/NOTE.TXT", ok), "note");
    EXPECT_TRUE(ok) << "the file went to the stick's own volume";
    EXPECT_EQ(ctl("REMOVE_DISK 1"), "OK");
    EXPECT_EQ(seen_from_another_process(u'G'), none);
}

TEST_F(DriveLetters, hardening_AttachRefusesALetterInUseOrOutsideAToZ) {
    // Letters from the configuration count as in use, in either case: "r:" is answered as R:. "G"
    // without its colon is not taken as a letter at all, hence the usage line.
    const char* const refused[][2] = {
        {"C:", "ERROR drive letter C: is in use"},
        {"r:", "ERROR drive letter R: is in use"},
        {"1:", "ERROR bad drive letter 1: (A: to Z:)"},
        {"GG:", "ERROR bad drive letter GG: (A: to Z:)"},
        {"G", "ERROR usage: ATTACH_DISK <n> <image> [<letter>:] [removable|fixed]"},
    };
    for (const auto& [letter, answer] : refused) {
        SCOPED_TRACE(letter);
        EXPECT_EQ(ctl("ATTACH_DISK 1 " + usb() + " " + letter), answer);
    }
    // No refused attach may leave disk 1 behind. The comparison runs to the end of the answer, so
    // the disk list has to come last in it.
    EXPECT_EQ(admin("STATUS").substr(admin("STATUS").find("disks=")), "disks=0,2\n");
    ASSERT_EQ(ctl("ATTACH_DISK 1 " + usb() + " H: fixed"), "OK");
    // H: was given at run time, and is held just as a configured letter is.
    EXPECT_EQ(ctl("ATTACH_DISK 3 " + usb() + " H:"), "ERROR drive letter H: is in use");
    EXPECT_EQ(seen_from_another_process(u'H'), "listed type=" + std::to_string(DRIVE_FIXED) + " open=0");
}

// A removable drive of machine.ini keeps its letter without its disk, and
// the disk's number can be attached again in the same boot.
TEST_F(DriveLetters, hardening_RemovableDriveWithoutItsDiskIsNotReadyAndComesBack) {
    const std::string ready = "listed type=" + std::to_string(DRIVE_REMOVABLE) + " open=0";
    EXPECT_EQ(seen_from_another_process(u'R'), ready);
    ASSERT_EQ(ctl("REMOVE_DISK 2 surprise"), "OK");
    // Unlike G: after its removal, R: stays listed with its type, and only the open fails.
    EXPECT_EQ(seen_from_another_process(u'R'),
              "listed type=" + std::to_string(DRIVE_REMOVABLE) + " open=" + std::to_string(ERROR_NOT_READY));
    // No letter is passed: R: has to come back from the configuration of disk 2.
    ASSERT_EQ(ctl("ATTACH_DISK 2 " + machine().path("disks/card.img").string()), "OK");
    EXPECT_EQ(seen_from_another_process(u'R'), ready);
    EXPECT_EQ(admin("STATUS").substr(admin("STATUS").find("disks=")), "disks=0,2\n");
}

}  // namespace
