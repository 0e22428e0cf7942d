// The disk object with the kernel's FAT driver on the fixture's partition:
// a file in three runs, answered two extents at a time, found again in the
// raw sectors of the image; a converted partition still read through its
// letter; the file-system name behind is_ntfs.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "support/disk_machine_fixture.h"
#include "support/host_double.h"
#include "support/platform_file_io.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/handles.h"

namespace {

// Checks file mapping and the file-system name against a simulated machine whose drive F: lies on
// disk 1. Files are written through the drive letter, mapped by the disk object, and the mapped
// sectors are then compared with the raw contents of the image. The conversion case compares both
// views of one file: the raw sector must differ from the plain bytes while the drive letter still
// gives them back.
constexpr std::size_t kSector = 512;  // the fixture's FAT has one sector per cluster

// Makes sectors that differ from each other, so a swapped sector shows up. With seed 77, byte 0 of
// sector 1 is 77 + 31 + 512 % 251 = 118, against 77 in sector 0.
std::vector<std::uint8_t> sectors_of(std::size_t count, std::uint8_t seed) {
    std::vector<std::uint8_t> data(count * kSector);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(seed + i / kSector * 31 + i % 251);
    return data;
}

// A failed assertion leaves only this helper; the calling test is marked failed but runs on.
void write_file(const std::u16string& path, const std::vector<std::uint8_t>& data) {
    ASSERT_TRUE(write_platform_file(path, data)) << GetLastError();
}


class DiskFiles : public DiskMachineFixture {
protected:
    HostDouble host_;
};

TEST_F(DiskFiles, FileInThreeRunsMapsToTheSectorsHoldingItsBytes) {
    // Fillers freed alternately leave two gaps of two clusters; the file
    // fills both and continues after the last filler.
    for (char16_t i = u'0'; i < u'4'; ++i)
        write_file(std::u16string(u"F:\\Filler") + i, sectors_of(2, 9));
    ASSERT_TRUE(DeleteFileW(u"F:\\Filler0"));
    ASSERT_TRUE(DeleteFileW(u"F:\\Filler2"));
    const std::vector<std::uint8_t> data = sectors_of(6, 77);
    write_file(u"F:\\Spread.bin", data);
    // Three runs no longer fit one reply, so the mapping has to continue from the cluster where
    // the first reply ended.
    fs().set_extent_cap(2);

    VXLX_disk disk(host_, 1, device());
    std::array<std::uint64_t, 16> list{};
    ASSERT_EQ(disk.map_file_sectors(u"F:\\Spread.bin", list), 6u);
    EXPECT_EQ(disk.map_file_sectors(u"F:\\Spread.bin", {}), 6u) << "counted without a list";
    const std::vector<std::uint64_t> mapped(list.begin(), list.begin() + 6);
    EXPECT_TRUE(std::is_sorted(mapped.begin(), mapped.end()));
    // Starts at one and adds one wherever a sector does not directly follow its predecessor.
    int runs = 1;
    for (std::size_t i = 1; i < mapped.size(); ++i) runs += mapped[i] != mapped[i - 1] + 1;
    EXPECT_EQ(runs, 3) << "the file lies in three runs";
    EXPECT_GT(mapped.front(), partition_first);
    // The list is sorted by sector, so comparing index by index also requires that the file's
    // order on the disk is ascending.
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        SCOPED_TRACE(mapped[i]);
        const auto raw = raw_sector(DiskMachineFixture::disk, mapped[i]);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), data.begin() + i * kSector))
            << "the file's sector " << i << " is there";
    }

    // Too small on purpose: mapping stops after three sectors and returns 3, not 6.
    std::array<std::uint64_t, 3> room{};
    EXPECT_EQ(disk.map_file_sectors(u"F:\\Spread.bin", room), 3u) << "the count stored";
    for (std::uint64_t s : room)
        EXPECT_NE(std::find(mapped.begin(), mapped.end(), s), mapped.end()) << s;
}

TEST_F(DiskFiles, ConvertedPartitionReadsIntactThroughItsLetter) {
    const std::vector<std::uint8_t> data = sectors_of(40, 3);
    write_file(u"F:\\Kept.bin", data);
    // Mapped before the conversion, to know which raw sector holds the start of the file.
    VXLX_disk disk(host_, 1, device());
    std::array<std::uint64_t, 40> file{};
    ASSERT_EQ(disk.map_file_sectors(u"F:\\Kept.bin", file), 40u);

    const DWORD ids[4] = {9, 7, 0x1234, 1};
    // Nine sectors: one for the disk information and eight for power-fail data.
    const std::uint64_t info[] = {1, 2, 3, 4, 5, 7, 8, 9, 10};
    disk.create_disk_info_in(ids, info);
    // The run ends at sector 64 * 2048 - 2048 = 129024, wherever the partition starts.
    const std::uint64_t count = 64 * 2048 - partition_first - 2048;
    ASSERT_EQ(disk.crypt_sectors(1, partition_first, count, nullptr), 0u);
    VXDRV_disk_state state;
    disk.driver().get_disk_state(1, state);
    ASSERT_EQ(state.count, 1u);
    EXPECT_EQ(state.runs[0].count, count);

    const auto raw = raw_sector(DiskMachineFixture::disk, file[0]);
    EXPECT_FALSE(std::equal(raw.begin(), raw.end(), data.begin())) << "encrypted on the disk";
    EXPECT_EQ(read_platform_file(u"F:\\Kept.bin"), data) << "read through F:";
    // The other direction: data written after the conversion must also come back unchanged.
    const std::vector<std::uint8_t> later = sectors_of(3, 200);
    write_file(u"F:\\Later.bin", later);
    EXPECT_EQ(read_platform_file(u"F:\\Later.bin"), later) << "written through F:";
}

TEST_F(DiskFiles, NtfsFollowsTheFileSystemName) {
    VXLX_disk disk(host_, 1, device());
    EXPECT_FALSE(disk.is_ntfs(u"F:\\")) << "the route names the FAT";
    // The same disk object must see the new name, since is_ntfs asks for the volume's information
    // on each call. Only the drive part of the path counts, in either case.
    machine().reload(
        "[disk.1]\nImage = disks/disk1.img\n"
        "[letter.F]\nDisk = 1\nPartition = 1\nFileSystem = NTFS\n");
    EXPECT_TRUE(disk.is_ntfs(u"F:\\any file"));
    EXPECT_TRUE(disk.is_ntfs(u"f:\\"));
}

}  // namespace
