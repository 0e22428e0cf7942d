// The disk machine fixture: a second disk with room before its partition,
// entered in the driver's table, and the boot key set through the library.

#include "disk_machine_fixture.h"

#include <fstream>

#include "in_process_control_device_test_helper.h"
#include "utils.h"

void DiskMachineFixture::SetUp() {
    DriverFixture::SetUp();
    if (HasFatalFailure()) return;
    device_ = std::make_unique<InProcessDriverDevice>();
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

void DiskMachineFixture::attach_disk(
    ULONG number, std::uint64_t first,
    std::span<const std::pair<std::uint64_t, std::array<std::uint8_t, 512>>> sectors,
    STORAGE_BUS_TYPE bus) {
    test_support::DiskImageBuilder layout(64 * 2048);
    layout.primary(0x0C, first, 64 * 2048 - first - 2048, true);
    for (const auto& [sector, bytes] : sectors) layout.bytes_at(sector * 512, bytes);
    machine::DiskSpec spec;
    spec.letters = {{1, char16_t(u'E' + number)}};
    spec.bus = bus;
    ASSERT_EQ(attach(number, layout, spec), STATUS_SUCCESS);
    vxdrv_device_extension* extension = filter(number);
    ASSERT_NE(extension, nullptr);
    extension->disk_number = number;
    ASSERT_TRUE(vxdrv_insert_disk(extension));
}

std::array<std::uint8_t, 512> DiskMachineFixture::raw_sector(ULONG number, std::uint64_t sector) {
    std::array<std::uint8_t, 512> bytes{};
    std::ifstream image(machine().path("disks") / ("disk" + std::to_string(number) + ".img"),
                        std::ios::binary);
    image.seekg(std::streamoff(sector * 512));
    image.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    return bytes;
}
