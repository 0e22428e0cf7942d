#pragma once
// The driver loaded on an in-process kernel with a boot key set, the
// standard disk 0 (C: active) in the driver's table, and a second
// simulated disk (number 1, 64 MiB) whose only partition, letter F:, starts
// at sector 63, so sectors 1 to 62 are free for the disk information. Each
// attached partition holds a FAT file system that the kernel's FAT driver
// serves to Win32 file calls of this process.
// The disk object tests reach the driver's control device as a process
// would. A program using it links vx_fat_support (the mkfs.fat helper).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "disk/driver_interface.h"
#include "driver_fixture.h"
#include "machine/fat_file_system.h"

class DiskMachineFixture : public DriverFixture {
protected:
    static constexpr ULONG disk = 1;
    static constexpr std::uint64_t partition_first = 63;

    void SetUp() override;
    void TearDown() override;

    // The control device as a user-mode process reaches it.
    VXLX_driver_device& device() { return *device_; }
    // Attaches disk `number` of `disk_sectors` (64 MiB by default) with one
    // active partition at `first` that ends 1 MiB before the disk does,
    // letter 'E' + number, the bytes given before it, on `bus`, and enters it
    // in the driver's table. The partition holds FAT32 (one sector per
    // cluster) when it is large enough for it, else FAT16. A `read_only` disk
    // refuses writes as a write-protected medium does (19 to Win32 callers).
    void attach_disk(ULONG number, std::uint64_t first,
                     std::span<const std::pair<std::uint64_t, std::array<std::uint8_t, 512>>>
                         sectors = {},
                     STORAGE_BUS_TYPE bus = BusTypeAta, std::uint64_t disk_sectors = 64 * 2048,
                     bool read_only = false);
    // The image file behind disk `number`.
    std::filesystem::path disk_image(ULONG number) {
        return machine().path("disks") / ("disk" + std::to_string(number) + ".img");
    }
    // Reads a sector below the driver's filter.
    std::array<std::uint8_t, 512> raw_sector(ULONG number, std::uint64_t sector);
    machine::FatFileSystem& fs() { return *fs_; }

private:
    std::unique_ptr<VXLX_driver_device> device_;
    std::shared_ptr<machine::FatFileSystem> fs_;
};
