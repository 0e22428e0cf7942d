// What the boot disk's sector 0 asks of a start: a disk whose sector 0
// cannot be read is never taken for a plain one.

#include "preboot_handover.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_machine.h"
#include "win32/file_syscalls_test_hooks.h"

namespace machine {
namespace {

TEST(BootDisk, hold_ASector0ThatCannotBeReadStopsTheStart) {
    struct Case {
        const char* name;
        std::size_t image_bytes;  // SIZE_MAX: no image
        int read_error;           // the read fails so (0: it does not)
        BootDiskStart start;
        const char* reason;
    };
    const Case cases[] = {
        {"a readable sector 0 without a boot record", 64 * 512, 0, BootDiskStart::plain, ""},
        {"a bad sector 0", 64 * 512, EIO, BootDiskStart::unreadable, "Input/output error"},
        {"an image shorter than a sector", 100, 0, BootDiskStart::unreadable, "shorter than one sector"},
        {"an empty image", 0, 0, BootDiskStart::unreadable, "shorter than one sector"},
        {"no image", SIZE_MAX, 0, BootDiskStart::unreadable, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempMachine m("[disk.0]\nImage = disks/boot.img\n");
        if (c.image_bytes != SIZE_MAX) std::ofstream(m.path("disks/boot.img")) << std::string(c.image_bytes, '\0');
        std::unique_ptr<win32::FailNthCall> bad_sector;
        if (c.read_error) bad_sector = std::make_unique<win32::FailNthCall>(win32::FileFault::read, 1, c.read_error);
        std::string error;
        EXPECT_EQ(look_at_boot_disk(*m.machine(), error), c.start);
        if (c.start == BootDiskStart::unreadable) {
            EXPECT_NE(error.find("sector 0 cannot be read: " + m.path("disks/boot.img").string()), std::string::npos) << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

}  // namespace
}  // namespace machine
