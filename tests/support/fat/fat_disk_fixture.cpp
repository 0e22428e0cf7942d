// Builds, formats and attaches the FAT fixture's disk for each test.

#include "fat_disk_fixture.h"

#include "support/disk_image_builder.h"
#include "machine/kernel_client.h"
#include "machine/sector_store.h"

// For each test, writes a partitioned image file, formats its three partitions with the external
// tools, and then brings up bus, filter and file system in the kernel before attaching the image
// as a disk. TearDown undoes this in an order that keeps objects alive while drivers may still use
// them. The check helpers turn a drive letter into sector numbers and run the FAT tools on the
// image file itself, so they see just what has reached that file.
FatDiskFixture::Partition FatDiskFixture::partition(char letter) {
    switch (letter) {
    case 'C': return c_drive;
    case 'D': return d_drive;
    default: return e_drive;
    }
}

void FatDiskFixture::SetUp() {
    KernelFixture::SetUp();
    std::filesystem::create_directories(image().parent_path());
    test_support::DiskImageBuilder layout(disk_sectors);
    // The order of these calls must match the partition numbers 1, 2 and 3 that spec.letters ties
    // to C, D and E.
    layout.primary(0x0C, c_drive.first, c_drive.count, true)
        .primary(0x06, d_drive.first, d_drive.count)
        .primary(0x06, e_drive.first, e_drive.count);
    layout.write_file(image());
    std::string log;
    ASSERT_TRUE(test_support::format_fat(image(), c_drive.first, c_drive.count,
                                         {32, 2, "SYSTEM", 0x11112222}, &log)) << log;
    ASSERT_TRUE(test_support::format_fat(image(), d_drive.first, d_drive.count,
                                         {16, 4, "DATA", 0x33334444}, &log)) << log;
    ASSERT_TRUE(test_support::format_fat(image(), e_drive.first, e_drive.count,
                                         {16, 4, "OTHER", 0x55556666}, &log)) << log;

    bus_ = std::make_unique<machine::DiskBus>(kernel());
    // The filter's constructor adds its driver to the bus, so it needs the bus to exist and must
    // run before attach_disk.
    filter_ = std::make_unique<test_support::LoggingFilter>(kernel(), *bus_);
    fs_ = machine::FatFileSystem::install(kernel());
    ASSERT_TRUE(fs_);
    std::unique_ptr<machine::SectorStore> store;
    ASSERT_EQ(machine::open_image_store(image(), store), STATUS_SUCCESS);
    machine::DiskSpec spec;
    spec.backing = std::shared_ptr<machine::SectorStore>(std::move(store));
    spec.letters = {{1, u'C'}, {2, u'D'}, {3, u'E'}};
    ASSERT_EQ(bus_->attach_disk(std::move(spec)), STATUS_SUCCESS);
    machine::register_kernel(&kernel());
}

void FatDiskFixture::TearDown() {
    // The registered pointer is cleared first, so that it does not go on naming a kernel that is
    // being halted.
    machine::register_kernel(nullptr);
    kernel().halt();
    KernelFixture::TearDown();
    bus_.reset();
    // The filter's devices hold a raw pointer to this object and call it on each read or write, so
    // it goes after the halt and the bus.
    filter_.reset();
    fs_.reset();
}

void FatDiskFixture::expect_clean(char letter) {
    // For D, first is 2048 + 80 * 2048 = 165888.
    const Partition p = partition(letter);
    const test_support::FsckResult result = test_support::fsck_fat(image(), p.first, p.count);
    EXPECT_EQ(result.status, 0) << "fsck.fat -n on " << letter << ":\n" << result.output;
}

std::string FatDiskFixture::mtype(char letter, const std::string& dos_path, bool& ok) {
    return test_support::mtype(image(), partition(letter).first, dos_path, ok);
}
