// The disk machine fixture: a second disk with room before its partition,
// entered in the driver's table, and the boot key set through the library.

#include "disk_machine_fixture.h"

#include <fstream>

#include "fat/fat_tools.h"
#include "driver/in_process_control_device_test_helper.h"
#include "machine/kernel_client.h"
#include "utils.h"

void DiskMachineFixture::SetUp() {
    DriverFixture::SetUp();
    if (HasFatalFailure()) return;
    device_ = std::make_unique<InProcessDriverDevice>();
    fs_ = machine::FatFileSystem::install(kernel());
    ASSERT_TRUE(fs_);
    machine::register_kernel(&kernel());
    vxdrv_device_extension* first = filter(0);
    ASSERT_NE(first, nullptr);
    first->disk_number = 0;
    ASSERT_TRUE(vxdrv_insert_disk(first));
    attach_disk(disk, partition_first);
    if (HasFatalFailure()) return;
    VXLX_driver_interface driver(*device_);
    std::array<DWORD, 4> ids{};
    ASSERT_GE(driver.get_algorithms(ids), 1u);
    const std::array<std::uint8_t, 32> key{0x42, 0x17, 0x99};
    driver.set_key(ids[0], key);
}

void DiskMachineFixture::TearDown() {
    // A converted disk keeps its step buffer until it is removed.
    remove_disks();
    machine::register_kernel(nullptr);
    DriverFixture::TearDown();
    fs_.reset();
}

void DiskMachineFixture::attach_disk(
    ULONG number, std::uint64_t first,
    std::span<const std::pair<std::uint64_t, std::array<std::uint8_t, 512>>> sectors,
    STORAGE_BUS_TYPE bus, std::uint64_t disk_sectors, bool read_only) {
    test_support::DiskImageBuilder layout(disk_sectors);
    ASSERT_GT(disk_sectors, first + 2048);
    const std::uint64_t count = disk_sectors - first - 2048;
    // FAT32 needs 65,525 clusters and more.
    const int bits = count >= 70000 ? 32 : 16;
    layout.primary(0x0C, first, count, true);
    for (const auto& [sector, bytes] : sectors) layout.bytes_at(sector * 512, bytes);
    machine::DiskSpec spec;
    spec.letters = {{1, char16_t(u'E' + number)}};
    spec.bus = bus;
    spec.read_only = read_only;
    ASSERT_EQ(attach(number, layout, spec), STATUS_SUCCESS);
    // The image store reads the file on each request, so the file system
    // written now is what the first open of the letter mounts.
    std::string log;
    ASSERT_TRUE(test_support::format_fat(disk_image(number), first, count,
                                         {bits, 1, "DISK" + std::to_string(number),
                                          0x5A5A0000u + number},
                                         &log))
        << log;
    vxdrv_device_extension* extension = filter(number);
    ASSERT_NE(extension, nullptr);
    extension->disk_number = number;
    ASSERT_TRUE(vxdrv_insert_disk(extension));
}

std::array<std::uint8_t, 512> DiskMachineFixture::raw_sector(ULONG number, std::uint64_t sector) {
    std::array<std::uint8_t, 512> bytes{};
    std::ifstream image(disk_image(number), std::ios::binary);
    image.seekg(std::streamoff(sector * 512));
    image.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    return bytes;
}
