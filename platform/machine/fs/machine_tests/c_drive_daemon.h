#pragma once
// The kernel host (vxmachine) of a machine of one disk whose first partition
// is a FAT32 C:, with this process's Win32 file calls routed to it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "fat_tools.h"
#include "machine/kernel_client.h"
#include "support/daemon_fixture.h"
#include "support/disk_image_builder.h"

class CDriveDaemon : public DaemonFixture {
protected:
    static constexpr std::uint64_t c_first = 2048, c_count = 80 * 2048;

    void SetUp() override {
        DaemonFixture::SetUp();
        machine::install_kernel_client();
    }
    std::filesystem::path program() const override { return VXMACHINE_PATH; }
    std::string machine_ini() const override {
        return "[boot]\nAlg00 = builtin:test\n[disk.0]\nImage = disks/disk0.img\n"
               "[letter.C]\nDisk = 0\nPartition = 1\n";
    }
    void prepare(TempMachine& m) override {
        const auto image = m.path("disks/disk0.img");
        std::filesystem::create_directories(image.parent_path());
        test_support::DiskImageBuilder(c_first + c_count + 2048)
            .primary(0x0C, c_first, c_count, true)
            .write_file(image);
        std::string log;
        ASSERT_TRUE(test_support::format_fat(image, c_first, c_count, {32, 2, "SYSTEM", 1}, &log))
            << log;
    }
};
