#pragma once
// An in-process kernel with the FAT file system and one simulated disk of
// three formatted partitions under a logging filter, the Win32 file front
// routed to it: C: FAT32 (80 MiB, 2 sectors per cluster), D: FAT16 (16 MiB,
// 4 per cluster) and E: FAT16 that machine.ini reports as "NTFS". Teardown
// halts the kernel first, then takes the bus and the file system down.

#include <filesystem>
#include <memory>
#include <string>

#include "fat_tools.h"
#include "support/kernel_fixture.h"
#include "logging_filter.h"
#include "machine/fat_file_system.h"
#include "machine/simdisk.h"
#include "support/temp_machine.h"

class FatDiskFixture : public KernelFixture {
protected:
    struct Partition {
        std::uint64_t first;
        std::uint64_t count;
    };
    static constexpr Partition c_drive{2048, 80 * 2048};
    static constexpr Partition d_drive{c_drive.first + c_drive.count, 16 * 2048};
    static constexpr Partition e_drive{d_drive.first + d_drive.count, 16 * 2048};
    static constexpr std::uint64_t disk_sectors = e_drive.first + e_drive.count + 2048;

    void SetUp() override;
    void TearDown() override;

    static Partition partition(char letter);
    std::filesystem::path image() const { return machine_.path("disks/disk0.img"); }
    machine::DiskBus& bus() { return *bus_; }
    test_support::LoggingFilter& filter() { return *filter_; }
    machine::FatFileSystem& fs() { return *fs_; }
    TempMachine& machine() { return machine_; }

    // fsck.fat -n of the letter's partition; the test fails on findings.
    void expect_clean(char letter);
    std::string mtype(char letter, const std::string& dos_path, bool& ok);

private:
    static constexpr char machine_ini_[] =
        "[disk.0]\nImage = disks/disk0.img\n"
        "[letter.C]\nDisk = 0\nPartition = 1\n"
        "[letter.D]\nDisk = 0\nPartition = 2\n"
        "[letter.E]\nDisk = 0\nPartition = 3\nFileSystem = NTFS\n";
    TempMachine machine_{machine_ini_};
    std::unique_ptr<machine::DiskBus> bus_;
    std::unique_ptr<test_support::LoggingFilter> filter_;
    std::shared_ptr<machine::FatFileSystem> fs_;
};
