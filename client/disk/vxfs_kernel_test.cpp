// The VXFS volume on the fixture's disk 1 (F:, an active FAT32 partition)
// with the in-process driver and FAT file system: creation by the sector
// locator and by retrieval pointers, the image checked by fsck.fat and mtools
// after it is taken out of the raw disk by an independent reader, mounting,
// the map's limits, committing, clean-up, and a stale marker read by
// someone else while the locator is armed.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/disk.h"
#include "disk/vxfs.h"
#include "support/fat/fat_tools.h"
#include "support/call_outcome.h"
#include "support/disk_machine_fixture.h"
#include "support/host_double.h"
#include "support/pending_transfer.h"
#include "support/platform_file_io.h"
#include "support/vxfs_extractor.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/registry.h"

namespace {

// Runs the VXFS calls against a simulated disk and then checks the result from outside, reading
// the disk's backing file directly instead of going through the code under test. The fixture owns
// one disk object and one VXFS object over it. A typical test sets the mapping mode and machine
// description, creates a host file, dismounts, extracts the image and compares its runs with the
// sectors the file system reports for that file. Disk information must exist before a creation
// that passes no ids. Later tests inject bad sectors and held reads to reach the failure paths.
constexpr DWORD kMB = 0x100000;
constexpr DWORD kHostAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
// Passed only by the test that puts the disk information inside the host file; its second value,
// 7, is what get_database_id must return afterwards.
const VXLX_vxfs_ids kIds{9, 7, 0x1234, 1};

// The i * 7 term alone repeats every 256 bytes, so every sector would look alike. Adding i / 512
// shifts each sector by one: byte 0 is seed and byte 512 is seed + 1, which lets a comparison
// notice swapped sectors.
std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = std::uint8_t(seed + i * 7 + i / 512);
    return data;
}

// A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
// the file missing or incomplete.
void write_file(const std::u16string& path, const std::vector<std::uint8_t>& data) {
    ASSERT_TRUE(write_platform_file(path, data)) << GetLastError();
}



// Creates the key if it is not there yet. The mode has to be set before create_vxfs for a test to
// depend on it.
void set_mapping_mode(DWORD mode) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_DISK_MANAGER_KEY, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"SectorMappingMode", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&mode), sizeof mode),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The host file's last sector still holds a marker when the locator placed
// it; the defrag API writes zeros and the image never formats that far.
bool placed_by_locator(const std::array<std::uint8_t, 512>& last) {
    // Checks only bytes 16 to 507: the four bytes from 508 hold the marker's index, which differs
    // from sector to sector, and the first 16 are not compared.
    return std::all_of(last.begin() + 16, last.begin() + 508, [](auto b) { return b == 0x5B; });
}

// The array starts as zeros and the stream is not checked, so a missing file or a sector past its
// end comes back as zeros instead of as an error.
std::array<std::uint8_t, 512> image_sector(const std::filesystem::path& image,
                                           std::uint64_t sector) {
    std::array<std::uint8_t, 512> bytes{};
    std::ifstream file(image, std::ios::binary);
    file.seekg(std::streamoff(sector * 512));
    file.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    return bytes;
}

// Holds the objects under test and the helpers that look at the same disk by other routes.
// sectors_of asks the disk object where a file lies, while extract reads the backing file itself,
// so a mistake in the mapping shows up as a difference between the two.
class Vxfs : public DiskMachineFixture {
protected:
    // machine.ini for disk 1 as the fixture made it, on a Windows version and
    // with F: reported as NTFS or as its own FAT.
    void use_machine(const char* version, bool ntfs) {
        std::string ini = std::string("[machine]\nVersion = ") + version +
                          "\n[disk.1]\nImage = disks/disk1.img\n"
                          "[letter.F]\nDisk = 1\nPartition = 1\n";
        // Has to stay the last line added, because it belongs to the [letter.F] section that the
        // text above leaves open.
        if (ntfs) ini += "FileSystem = NTFS\n";
        machine().reload(ini);
    }

    std::filesystem::path disk_image() { return machine().path("disks") / "disk1.img"; }

    std::vector<std::uint64_t> sectors_of(const std::u16string& path) {
        // Asked twice: an empty span yields just the number of sectors, then a list of that size
        // is filled. The second resize uses the newer answer, so a smaller count cuts the list.
        std::vector<std::uint64_t> list(boot().map_file_sectors(path, {}));
        list.resize(boot().map_file_sectors(path, list));
        return list;
    }

    // Starts from the first information sector, so disk information must have been created, either
    // by create_vxfs with ids or by create_spare_disk_info.
    test_support::ExtractedVxfs extract(const char* name = "vxfs.img") {
        return test_support::extract_vxfs(test_support::image_file_source(disk_image()),
                                          boot().get_first_info_sector(), machine().path(name));
    }

    // The image's two labels differ by design ("VXFS DISK" in the boot
    // sector, "VAULTIX FS" in the root folder), which fsck.fat reports; any
    // other finding fails.
    void expect_fsck_clean(const char* name, std::uint64_t image_sectors) {
        // The FAT volume begins at image sector 64, after the partition sector and the gap, so its
        // length is the image's length less 64: 40960 image sectors give 40896.
        const auto fsck = test_support::fsck_fat(machine().path(name), 64, image_sectors - 64);
        EXPECT_EQ(test_support::vxfs_fsck_findings(fsck.output), "") << fsck.output;
        // fsck.fat exits with 1 when it has found something correctable, which the differing
        // labels already cause. Higher values mean that the check itself did not work.
        EXPECT_LE(fsck.status, 1) << fsck.output;
    }

    // Needed before any create_vxfs call that passes nullptr for the ids, since such a call has no
    // ids from which to make the disk information.
    void create_spare_disk_info() { boot().create_disk_info(17, 19, 0x4321, 1); }

    void SetUp() override {
        DiskMachineFixture::SetUp();
        // An ASSERT that fails in the base SetUp returns only from that function. Without this
        // check the lines below would use a device that was never made.
        if (HasFatalFailure()) return;
        disk_object_ = std::make_unique<VXLX_disk>(host_, DiskMachineFixture::disk, device());
        vxfs_object_ = std::make_unique<VXLX_vxfs>(host_, *disk_object_);
    }
    void TearDown() override {
        // Released in the reverse order of creation: the VXFS object was built on the disk object,
        // and both must go before the base class takes the device down.
        vxfs_object_.reset();
        disk_object_.reset();
        DiskMachineFixture::TearDown();
    }

    // Made in SetUp: the device they reach exists only from then on.
    VXLX_disk& boot() { return *disk_object_; }
    VXLX_vxfs& vxfs() { return *vxfs_object_; }

    HostDouble host_;
    std::unique_ptr<VXLX_disk> disk_object_;
    std::unique_ptr<VXLX_vxfs> vxfs_object_;
};

// --- creation, by both mappings ------------------------------------------

struct Mapping {
    // Also becomes the suffix of the test's name through the lambda given to
    // INSTANTIATE_TEST_SUITE_P, so it may hold only letters and digits and must be unique.
    const char* name;
    DWORD mode;
    bool ntfs;
    // The expected outcome, not an input: true if the host file's last sector should still hold a
    // marker.
    bool locator;
};

class VxfsCreate : public Vxfs, public testing::WithParamInterface<Mapping> {};

// Follows one image through its whole life under each mapping: creation with ids, a file written
// into the mounted volume, dismount and remount, and finally extraction from the raw disk. Passing
// ids makes the host file one piece longer than the image and its chain need.
TEST_P(VxfsCreate, TwentyMegabytesWithDiskInformationInTheHostFile) {
    const Mapping& m = GetParam();
    set_mapping_mode(m.mode);
    use_machine("6.0", m.ntfs);
    // Starts with other text to show that create_vxfs replaces the caller's string and does not
    // append to it.
    std::u16string path = u"stale";
    vxfs().create_vxfs(20 * kMB, path, &kIds);
    EXPECT_EQ(path, u"F:\\Vaultrix.fs.tmp");
    EXPECT_TRUE(vxfs().vxfs_is_mounted());
    EXPECT_EQ(GetFileAttributesW(path.c_str()) & kHostAttributes, kHostAttributes);
    // Pieces are 64 KB, or 128 sectors. The 20 MB image takes 20 * 16 = 320 of them, and the chain
    // and the disk information bring the file to 322.
    EXPECT_EQ(platform_file_size(path), 322u * 65536) << "322 pieces";

    const std::vector<std::uint64_t> file = sectors_of(path);
    ASSERT_EQ(file.size(), 322u * 128);
    EXPECT_EQ(placed_by_locator(raw_sector(disk, file.back())), m.locator);
    // A set, because the loops below look up tens of thousands of sectors one at a time.
    const std::set<std::uint64_t> in_file(file.begin(), file.end());
    std::array<VXDRV_sector_run, 8> info{};
    const DWORD info_runs = boot().get_info_sector_runs(info);
    // With no runs the loop below would check nothing and still pass.
    ASSERT_GT(info_runs, 0u);
    for (DWORD i = 0; i < info_runs; ++i)
        for (DWORD s = 0; s < info[i].count; ++s)
            EXPECT_TRUE(in_file.count(info[i].first + s)) << "info sector " << info[i].first + s;
    EXPECT_EQ(boot().get_database_id(), kIds[1]);

    const std::u16string root = boot().get_vxfs_volume_path();
    ASSERT_TRUE(CreateDirectoryW((root + u"\\Disk").c_str(), nullptr)) << GetLastError();
    // 1500 bytes is not a multiple of 512, so the file ends within its third sector and its exact
    // length is tested as well.
    const std::vector<std::uint8_t> mbr = pattern_bytes(1500, 3);
    write_file(root + u"\\Disk\\OrigMbr.Dat", mbr);
    // The same file is read before and after a full dismount, so its contents must have come from
    // the disk through the recorded map.
    vxfs().dismount_vxfs_volume();
    EXPECT_FALSE(vxfs().vxfs_is_mounted());
    vxfs().mount_vxfs_volume();
    EXPECT_EQ(read_platform_file(root + u"\\Disk\\OrigMbr.Dat"), mbr) << "kept over dismount and mount";
    vxfs().dismount_vxfs_volume();

    const auto x = extract();
    ASSERT_EQ(x.error, "");
    EXPECT_EQ(x.image_sectors, 40960u);
    for (const auto& run : x.runs)
        for (DWORD s = 0; s < run.count; ++s) ASSERT_TRUE(in_file.count(run.disk_sector + s));
    EXPECT_TRUE(in_file.count(x.map_sector));
    // Byte 446 is where the first partition entry starts and its fifth byte is the type. The
    // volume is 40896 sectors, under the 32 MB limit, so format_vxfs wrote type 4.
    const auto part = image_sector(machine().path("vxfs.img"), 0);
    EXPECT_EQ(part[446 + 4], 4) << "FAT16 partition entry";
    // From here on this local name hides the fixture's boot() accessor, so calls to the disk
    // object must come earlier in the test.
    const auto boot = image_sector(machine().path("vxfs.img"), 64);
    // fat16_fat_sectors gives 40 for 40896 sectors with 4 per cluster. Only the low byte of the
    // 16-bit field is read, which is enough for this value.
    EXPECT_EQ(boot[22], 40) << "sectors per FAT";
    expect_fsck_clean("vxfs.img", x.image_sectors);
    bool ok = false;
    const std::string copy =
        test_support::mtype(machine().path("vxfs.img"), 64, "::/DISK/ORIGMBR.DAT", ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::vector<std::uint8_t>(copy.begin(), copy.end()), mbr);
}

INSTANTIATE_TEST_SUITE_P(Mappings, VxfsCreate,
                         testing::Values(Mapping{"Locator", 1, false, true},
                                         Mapping{"DefragApi", 0, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 33 MB image has 67584 sectors, which leaves 67520 for the volume, or 34570240 bytes. That is
// above the 33554432 byte limit, so format_vxfs takes the FAT32 branch and writes partition type
// 6.
TEST_F(Vxfs, ThirtyThreeMegabytesBecomeFat32) {
    set_mapping_mode(1);
    create_spare_disk_info();
    std::u16string path;
    vxfs().create_vxfs(33 * kMB, path, nullptr);
    vxfs().dismount_vxfs_volume();
    const auto x = extract();
    ASSERT_EQ(x.error, "");
    EXPECT_EQ(x.image_sectors, 33u * 2048);
    EXPECT_EQ(image_sector(machine().path("vxfs.img"), 0)[446 + 4], 6);
    expect_fsck_clean("vxfs.img", x.image_sectors);
}

// Fixes the free space so that the host file must break at known places. The breaks do not fall on
// piece boundaries: 3000 sectors are 23 pieces of 128 and 56 sectors more, so a run has to end
// inside a piece.
TEST_F(Vxfs, HostFileInThreeRunsGivesThreeEntriesInDiskOrder) {
    // Free space in three runs: the chain and 3000 image sectors, then 5000,
    // then the rest after the second wall.
    write_file(u"F:\\GAP1", std::vector<std::uint8_t>((128 + 3000) * 512));
    // A one-sector file that stays in place, so the space freed before it cannot join the space
    // freed after it.
    write_file(u"F:\\WALL1", std::vector<std::uint8_t>(512));
    write_file(u"F:\\GAP2", std::vector<std::uint8_t>(5000 * 512));
    write_file(u"F:\\WALL2", std::vector<std::uint8_t>(512));
    // The positions are read while the files still exist; after the deletes nothing could report
    // them.
    const std::uint64_t gap1 = sectors_of(u"F:\\GAP1").front();
    const std::uint64_t gap2 = sectors_of(u"F:\\GAP2").front();
    const std::uint64_t after = sectors_of(u"F:\\WALL2").front() + 1;
    ASSERT_TRUE(DeleteFileW(u"F:\\GAP1"));
    ASSERT_TRUE(DeleteFileW(u"F:\\GAP2"));
    create_spare_disk_info();
    use_machine("6.0", true);
    // Lower than the three runs the host file is going to have.
    fs().set_extent_cap(2);

    std::u16string path;
    vxfs().create_vxfs(9 * kMB, path, nullptr);
    vxfs().dismount_vxfs_volume();
    const auto x = extract();
    ASSERT_EQ(x.error, "");
    ASSERT_EQ(x.runs.size(), 3u);
    const std::uint64_t image = 9 * 2048;
    // Image sector, disk sector and count. The first 128 sectors of the first gap go to the
    // chain's piece, so image data starts at gap1 + 128. The last run takes what is left: 18432 -
    // 8000 = 10432 sectors.
    const test_support::VxfsRun expected[] = {
        {0, gap1 + 128, 3000}, {3000, gap2, 5000}, {8000, after, std::uint32_t(image - 8000)}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(x.runs[i].image_sector, expected[i].image_sector);
        EXPECT_EQ(x.runs[i].disk_sector, expected[i].disk_sector);
        EXPECT_EQ(x.runs[i].count, expected[i].count);
    }
    EXPECT_EQ(x.map_sector, gap1) << "the chain starts at the file's lowest sector";
    expect_fsck_clean("vxfs.img", x.image_sectors);
}

// Mode 1 must give the locator even on NTFS, mode 0 must fall back to it when the host is FAT, and
// mode 2 must decide by Windows version: the defrag API on 6.0, the locator on 5.1.
TEST_F(Vxfs, MappingModeAndWindowsVersionChooseTheMethod) {
    create_spare_disk_info();
    struct Case { const char* name; DWORD mode; const char* version; bool ntfs, locator; };
    const Case cases[] = {
        {"2 on 6.0", 2, "6.0", true, false},
        {"2 on 5.1", 2, "5.1", true, true},
        {"defrag API on a FAT host", 0, "6.0", false, true},
        {"1 on 6.0", 1, "6.0", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_mapping_mode(c.mode);
        use_machine(c.version, c.ntfs);
        std::u16string path;
        ASSERT_EQ(thrown([&] { vxfs().create_vxfs(9 * kMB, path, nullptr); }), 0u);
        const std::vector<std::uint64_t> file = sectors_of(path);
        // The file.back() call below needs at least one sector.
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(placed_by_locator(raw_sector(disk, file.back())), c.locator);
        // Each round deletes its host file, which also has to end the mount; a volume still
        // mounted would make the next create_vxfs fail with 0xE0030001.
        vxfs().delete_vxfs_host_file(path);
        EXPECT_FALSE(vxfs().vxfs_is_mounted());
        EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

// Retrieval pointers that name one piece more when counted than when
// stored, as when the file changes between the two askings.
class RecountingDisk : public VXLX_disk {
public:
    using VXLX_disk::VXLX_disk;
    // Only the counting call, the one with an empty list, is raised by 128. The filling call tells
    // the truth, so a caller that sizes its list by the first answer is left with 128 entries that
    // nobody wrote.
    DWORD map_file_sectors(const std::u16string& path, std::span<std::uint64_t> list) override {
        const DWORD n = VXLX_disk::map_file_sectors(path, list);
        return list.empty() && n != 0 ? n + 128 : n;
    }
};

// Entries that were counted but never filled would typically still be zero, and mapping them would
// send image data to disk sector 0. The test compares that sector before and after, then checks
// that every mapped sector belongs to the file.
TEST_F(Vxfs, OnlySectorsTheRetrievalPointersStoredAreMapped) {
    set_mapping_mode(0);
    use_machine("6.0", true);
    create_spare_disk_info();
    const auto sector0 = raw_sector(disk, 0);
    RecountingDisk recounting(host_, DiskMachineFixture::disk, device());
    // A second VXFS object over the altered disk. It made the mount, so the dismount below goes
    // through it and not through the fixture's own object.
    VXLX_vxfs over(host_, recounting);
    std::u16string path;
    ASSERT_EQ(thrown([&] { over.create_vxfs(9 * kMB, path, nullptr); }), 0u);
    EXPECT_EQ(raw_sector(disk, 0), sector0) << "no image sector lands on sector 0";
    // Uses the fixture's unaltered disk object, so this list holds just the file's real sectors.
    const std::vector<std::uint64_t> file = sectors_of(path);
    const std::set<std::uint64_t> in_file(file.begin(), file.end());
    over.dismount_vxfs_volume();
    const auto x = extract();
    ASSERT_EQ(x.error, "");
    EXPECT_EQ(x.image_sectors, 9u * 2048);
    for (const auto& run : x.runs)
        for (DWORD s = 0; s < run.count; ++s) ASSERT_TRUE(in_file.count(run.disk_sector + s));
}

// --- refusals and clean-up -------------------------------------------------

TEST_F(Vxfs, SizesRoomAndAMountedVolumeAreRefused) {
    set_mapping_mode(1);
    create_spare_disk_info();
    std::u16string path;
    EXPECT_EQ(thrown([&] { vxfs().create_vxfs(9 * kMB - 1, path, nullptr); }), 0xE0030008u);
    EXPECT_EQ(thrown([&] { vxfs().create_vxfs(0x20000000, path, nullptr); }), 0xE0030008u);
    EXPECT_EQ(thrown([&] { vxfs().create_vxfs(511 * kMB, path, nullptr); }), 0xE003000Eu)
        << "no partition has room";
    EXPECT_EQ(GetFileAttributesW(u"F:\\Vaultrix.fs.tmp"), INVALID_FILE_ATTRIBUTES);

    // A read-only file at the temporary name is replaced.
    write_file(u"F:\\Vaultrix.fs.tmp", pattern_bytes(512, 1));
    ASSERT_TRUE(SetFileAttributesW(u"F:\\Vaultrix.fs.tmp", FILE_ATTRIBUTE_READONLY));
    // A request for 8 MB is raised to 9 MB, as the next check shows: 9 * 16 pieces for the image
    // and one for the chain, without the extra piece that ids would need.
    vxfs().create_vxfs(vxfs_clamped_size_bytes(8), path, nullptr);
    EXPECT_EQ(platform_file_size(path), (9u * 16 + 1) * 65536);
    EXPECT_EQ(thrown([&] { vxfs().create_vxfs(9 * kMB, path, nullptr); }), 0xE0030001u);
    vxfs().dismount_vxfs_volume();
    const auto x = extract();
    ASSERT_EQ(x.error, "");
    expect_fsck_clean("vxfs.img", x.image_sectors);
    const auto boot_sector = image_sector(machine().path("vxfs.img"), 64);
    // The FAT size is a little-endian 16-bit field at bytes 22 and 23 of the boot sector.
    const DWORD volume = DWORD(x.image_sectors - 64), fat = boot_sector[22] | boot_sector[23] << 8;
    // Takes away the boot sector, two FATs and the 32 root sectors. For 9 MB that is (18368 - 1 -
    // 36 - 32) / 4 = 4574 clusters. Below 4085 a volume counts as FAT12, whatever its label says.
    EXPECT_GE((volume - 1 - 2 * fat - 32) / 4, 4085u) << "enough clusters to be read as FAT16";
}

// The map's place and entry count are kept apart from the map, and mounting has to refuse bad
// values of either. The test overwrites them in turn and looks at the code each mount throws.
TEST_F(Vxfs, RecordedMapCountsAndReservedRuns) {
    set_mapping_mode(1);
    create_spare_disk_info();
    std::u16string path;
    vxfs().create_vxfs(9 * kMB, path, nullptr);
    DWORD count = 0;
    const std::uint64_t chain = boot().get_vxfs_map_location(count);
    ASSERT_GT(count, 0u);

    std::array<VXDRV_sector_run, 16> runs{};
    const DWORD n = vxfs().get_vxfs_reserved_runs(runs);
    // An empty span asks only for the number of runs, which must agree with the filling call.
    EXPECT_EQ(vxfs().get_vxfs_reserved_runs({}), n);
    std::uint64_t reserved = 0;
    for (DWORD i = 0; i < n; ++i) reserved += runs[i].count;
    // For 9 MB this is 1 + 18432 sectors. Only the chain sector in use is counted, not the whole
    // 128-sector piece set aside for the chain.
    EXPECT_EQ(reserved, 1u + 9 * 2048) << "the chain's one sector in use and the image";

    // The cases below mount again, and a volume that is already mounted would hide the codes they
    // look for.
    vxfs().dismount_vxfs_volume();
    struct Case { const char* name; std::uint64_t sector; DWORD count, code; };
    // The good values come last: they put back what the cases before them overwrote, and they
    // leave the volume mounted for the checks after the loop.
    const Case cases[] = {
        {"1001 entries", chain, 1001, 0xE0030007},
        {"an empty map", chain, 0, 0xE0030008},
        {"no map recorded", 0, 5, 0xE002000E},
        {"the recorded map", chain, count, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boot().set_vxfs_map_location(c.sector, c.count);
        EXPECT_EQ(thrown([&] { vxfs().mount_vxfs_volume(); }), c.code);
    }
    EXPECT_TRUE(vxfs().vxfs_is_mounted());
    boot().set_vxfs_map_location(chain, 0);
    EXPECT_EQ(vxfs().get_vxfs_reserved_runs({}), 0u) << "no map, no runs";    vxfs().dismount_vxfs_volume();
}

// The host file is expected to start at the lowest free sector, which a probe file finds. Sector
// 300 from there lies in the third piece, at 300 - 256 = 44, beyond the chain's piece and inside
// the image.
TEST_F(Vxfs, AFailedReadBackDeletesTheHostFile) {
    set_mapping_mode(1);
    create_spare_disk_info();
    write_file(u"F:\\PROBE", std::vector<std::uint8_t>(512));
    const std::uint64_t first_free = sectors_of(u"F:\\PROBE").front();
    ASSERT_TRUE(DeleteFileW(u"F:\\PROBE"));
    // Bad for reading only, so writing the file still succeeds and the failure comes when its
    // sectors are read back.
    bus().disk(disk)->faults().add_bad_sector(first_free + 300, machine::BadFor::read);
    std::u16string path;
    EXPECT_EQ(thrown([&] { vxfs().create_vxfs(9 * kMB, path, nullptr); }), 0xE003000Au);
    EXPECT_EQ(GetFileAttributesW(u"F:\\Vaultrix.fs.tmp"), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(vxfs().vxfs_is_mounted());
}

// --- commit ----------------------------------------------------------------

TEST_F(Vxfs, CommitMovesTheOldFileAsideAndDeletesIt) {
    const auto old_bytes = pattern_bytes(700, 1), one = pattern_bytes(300, 2),
               fresh = pattern_bytes(900, 3);
    write_file(u"F:\\Vaultrix.fs", old_bytes);
    write_file(u"F:\\Vaultrix.fs.1", one);
    write_file(u"F:\\Vaultrix.fs.tmp", fresh);
    // Read-only, hidden and system, as a real host file would be, so the commit has to move and
    // delete a file that carries these attributes. The new file has none of them yet and must gain
    // them.
    ASSERT_TRUE(SetFileAttributesW(u"F:\\Vaultrix.fs", kHostAttributes));

    vxfs().commit_vxfs_host_file(u"F:\\Vaultrix.fs.tmp");
    EXPECT_EQ(read_platform_file(u"F:\\Vaultrix.fs"), fresh);
    EXPECT_EQ(GetFileAttributesW(u"F:\\Vaultrix.fs") & kHostAttributes, kHostAttributes);
    EXPECT_EQ(read_platform_file(u"F:\\Vaultrix.fs.1"), one) << "another copy is not touched";
    EXPECT_EQ(GetFileAttributesW(u"F:\\Vaultrix.fs.2"), INVALID_FILE_ATTRIBUTES)
        << "the old file went to .2 and was deleted";
    EXPECT_EQ(GetFileAttributesW(u"F:\\Vaultrix.fs.tmp"), INVALID_FILE_ATTRIBUTES);

    // Nothing to move in: the file in place stays, with its attributes.
    EXPECT_EQ(thrown([&] { vxfs().commit_vxfs_host_file(u"F:\\Vaultrix.fs.tmp"); }), 0xE0030009u);
    EXPECT_EQ(read_platform_file(u"F:\\Vaultrix.fs"), fresh);
    EXPECT_EQ(GetFileAttributesW(u"F:\\Vaultrix.fs") & kHostAttributes, kHostAttributes);
    EXPECT_EQ(GetFileAttributesW(u"F:\\Vaultrix.fs.2"), INVALID_FILE_ATTRIBUTES);
}

// --- sectors located while someone else reads -----------------------------

// An old host file (Vaultrix.rsv) holds markers as earlier placements wrote
// them, and the free space is cut so that piece 1 of a 9 MB host file is read
// back in two parts. The second part is held at the disk while `during` runs
// with the sector of piece 1's index 5, which the first part located.
class VxfsReadBackHeld : public Vxfs {
protected:
    void SetUp() override {
        Vxfs::SetUp();
        if (HasFatalFailure()) return;
        set_mapping_mode(1);
        create_spare_disk_info();
        // Builds 128 sectors shaped like markers: 0x5B throughout, with the sector's index in the
        // four bytes at 508. The content is kept in old_ to prove later that nobody wrote to the
        // file.
        old_.assign(128 * 512, 0x5B);
        for (std::uint32_t i = 0; i < 128; ++i) std::memcpy(&old_[i * 512 + 508], &i, 4);
        write_file(u"F:\\Vaultrix.rsv", old_);
        stale_ = sectors_of(u"F:\\Vaultrix.rsv");
        ASSERT_EQ(stale_.size(), 128u);
        // Piece 0 and 72 sectors of piece 1 in the gap, the rest after WALL.
        write_file(u"F:\\GAP", std::vector<std::uint8_t>(200 * 512));
        write_file(u"F:\\WALL", std::vector<std::uint8_t>(512));
        gap_ = sectors_of(u"F:\\GAP").front();
        after_wall_ = sectors_of(u"F:\\WALL").front() + 1;
        ASSERT_TRUE(DeleteFileW(u"F:\\GAP"));
    }

    // Runs create_vxfs on a second thread, stops it between the two parts of piece 1's read-back,
    // calls `during` on the test's own thread, then lets it finish. Returns the code thrown, or 0
    // for success.
    DWORD create_while_held(const std::function<void(std::uint64_t index5)>& during) {
        // Shared by pointer because the gate keeps its own copy of the lambda and every copy must
        // see the same flag. The flag limits the hold to the first matching read; it is tested
        // last so that other requests do not use it up.
        auto held = std::make_shared<std::atomic<bool>>(false);
        const std::uint64_t second_part = after_wall_;
        const int gate = bus().disk(disk)->faults().add_gate([held, second_part](const auto& r) {
            return r.op == machine::DiskOp::read && r.first == second_part &&
                   !held->exchange(true);
        });
        // Starts as a value other than 0, so a creation that never reported could not pass for a
        // success.
        DWORD result = 1;
        std::thread creator(
            [&] { result = thrown([&] { vxfs().create_vxfs(9 * kMB, path_, nullptr); }); });
        // Waits up to 20000 sleeps of at least 1 ms, some 20 seconds, for the read to reach the
        // gate.
        for (int i = 0; i < 20000 && bus().disk(disk)->pending() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // An EXPECT, so that a failure still goes on to release the gate and join the thread.
        // Leaving early would destroy a joinable std::thread, which ends the whole program.
        EXPECT_EQ(bus().disk(disk)->pending(), 1u) << "the read-back is held";
        // Piece 1 starts 128 sectors into the gap, so its index 5 is at gap_ + 133. That is within
        // the 72 sectors already read back.
        during(gap_ + 128 + 5);
        bus().disk(disk)->release_gate(gate);
        creator.join();
        return result;
    }

    // A read through the driver's filter, as any program's would be.
    std::array<UCHAR, 512> read_through_filter(std::uint64_t sector) {
        std::array<UCHAR, 512> bytes{};
        PendingTransfer read;
        read.send(filter(disk)->self, IRP_MJ_READ, LONG64(sector * 512), bytes.data(), 512);
        EXPECT_EQ(read.wait(), STATUS_SUCCESS);
        return bytes;
    }

    void write_raw(std::uint64_t sector, const std::array<std::uint8_t, 512>& bytes) {
        // Opened for both reading and writing because output alone would truncate the image. The
        // write goes to the backing file, so the driver does not see it.
        std::fstream image(disk_image(), std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(std::streamoff(sector * 512));
        image.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    std::vector<std::uint8_t> old_;
    std::vector<std::uint64_t> stale_;
    std::uint64_t gap_ = 0, after_wall_ = 0;
    std::u16string path_;
};

// While the locator waits for the rest of piece 1, another reader fetches an old sector with index
// 5, a number that piece 1 uses too. Creation must still succeed, with no sector of the old file
// in the chain or the map.
TEST_F(VxfsReadBackHeld, AStaleMarkerStaysOutOfTheMap) {
    const DWORD result = create_while_held([&](std::uint64_t) {
        EXPECT_EQ(read_through_filter(stale_[5])[508], 5) << "an old marker went through";
    });
    ASSERT_EQ(result, 0u);
    const std::vector<std::uint64_t> file = sectors_of(path_);
    const std::set<std::uint64_t> in_file(file.begin(), file.end());
    vxfs().dismount_vxfs_volume();
    const auto x = extract();
    ASSERT_EQ(x.error, "");
    for (std::uint64_t s : x.chain) EXPECT_TRUE(in_file.count(s)) << s;
    for (const auto& run : x.runs)
        for (DWORD s = 0; s < run.count; ++s) ASSERT_TRUE(in_file.count(run.disk_sector + s));
    EXPECT_EQ(read_platform_file(u"F:\\Vaultrix.rsv"), old_) << "the old file is untouched";
    expect_fsck_clean("vxfs.img", x.image_sectors);
}

// A copy of this run's own marker can still be located elsewhere; the
// checks after the read-back refuse it, and the host file goes.
TEST_F(VxfsReadBackHeld, ALocatedSectorThatIsNotTheFilesOwnIsRefused) {
    struct Case { const char* name; std::uint64_t copy_to; bool changed_before_reread; };
    // Sector 40 fails by its position alone. The other sector lies near the end of the disk and is
    // cleared after it has been located, so a second read no longer finds the marker there.
    const Case cases[] = {
        {"outside the host partition", 40, false},
        {"no longer holding the marker", DriverFixture::disk_sectors - 4096, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DWORD result = create_while_held([&](std::uint64_t index5) {
            write_raw(c.copy_to, raw_sector(disk, index5));
            // This read is what shows the copied marker to the driver; writing it to the backing
            // file alone would not.
            EXPECT_EQ(read_through_filter(c.copy_to)[508], 5);
            if (c.changed_before_reread) write_raw(c.copy_to, {});
        });
        EXPECT_EQ(result, 0xE003000Du);
        EXPECT_EQ(GetFileAttributesW(u"F:\\Vaultrix.fs.tmp"), INVALID_FILE_ATTRIBUTES);
        EXPECT_FALSE(vxfs().vxfs_is_mounted());
        // Clears the copy so that it cannot affect the next case. The deleted host file has also
        // freed the gap, so the next creation meets the same layout.
        write_raw(c.copy_to, {});
    }
}

}  // namespace
