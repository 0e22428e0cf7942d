// The FAT engine on images mkfs.fat made, held in memory: what damaged
// images give (never a hang, never I/O outside the volume), the type by
// cluster count, long names and aliases, and a full volume.

#include "machine/fat_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "fat_tools.h"

namespace machine {
namespace {

// A volume in memory that refuses I/O outside itself.
class MemoryVolume : public SectorIo {
public:
    explicit MemoryVolume(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    NTSTATUS read(std::uint64_t offset, void* data, std::uint32_t n) override {
        // A refused transfer copies nothing, so a wrong offset from the engine cannot touch memory
        // past the vector; the engine sees a plain error instead.
        if (!inside(offset, n)) return STATUS_INVALID_PARAMETER;
        std::memcpy(data, bytes_.data() + offset, n);
        return STATUS_SUCCESS;
    }
    NTSTATUS write(std::uint64_t offset, const void* data, std::uint32_t n) override {
        if (!inside(offset, n)) return STATUS_INVALID_PARAMETER;
        std::memcpy(bytes_.data() + offset, data, n);
        return STATUS_SUCCESS;
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }
    // Counts the transfers refused by inside(), reads and writes alike. A test that ends with zero
    // here knows that each request fitted the image.
    int outside = 0;

private:
    // Accepts whole 512-byte sectors that end at or before the end of the image. A misaligned
    // offset or length counts as outside too, as a disk would not take it.
    bool inside(std::uint64_t offset, std::uint32_t n) {
        const bool ok = offset % 512 == 0 && n % 512 == 0 && offset + n <= bytes_.size();
        if (!ok) ++outside;
        return ok;
    }
    std::vector<std::uint8_t> bytes_;
};

// Makes an image file, has the formatting tool lay a FAT on it and returns its bytes. The process
// id in the name keeps parallel test runs apart; calls within one process reuse the name one after
// another.
std::vector<std::uint8_t> formatted(std::uint64_t sectors, test_support::FatFormat format) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("vx-fat-" + std::to_string(::getpid()) + ".img");
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    // The file must exist before it can be resized, hence the empty stream above, closed by its
    // own braces first.
    std::filesystem::resize_file(path, sectors * 512);
    std::string log;
    // A failed format marks the test as failed but still goes on to read and remove the file, so
    // nothing is left in the temporary folder.
    EXPECT_TRUE(test_support::format_fat(path, 0, sectors, format, &log)) << log;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(sectors * 512);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::remove(path);
    return bytes;
}

// Gives the same value at every call, so no result depends on when the test runs.
std::int64_t fixed_clock() { return 133000000000000000LL; }

// Mounts the whole image, its length given in sectors. Callers declare the volume before the
// engine pointer, so the engine is destroyed first.
NTSTATUS mount(MemoryVolume& v, std::unique_ptr<FatVolume>& out) {
    return FatVolume::mount(v, v.bytes().size() / 512, fixed_clock, out);
}

// Stores a value low byte first, the order FAT uses on disk: 1024 (0x0400) becomes 00 04.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

class FatVolumeTest : public ::testing::Test {
protected:
    // FAT16, 2 sectors per cluster, 8 MiB.
    void SetUp() override { clean_ = formatted(16384, {16, 2, "T", 1}); }

    // A volume holding "\Long file name.txt" (3 clusters) and "\DIR\INNER.BIN".
    std::vector<std::uint8_t> populated() {
        // Works on a copy, so clean_ stays an empty volume.
        MemoryVolume v(clean_);
        std::unique_ptr<FatVolume> fat;
        EXPECT_EQ(mount(v, fat), STATUS_SUCCESS);
        FatVolume::Request r(*fat);
        FatEntry file, dir, inner;
        EXPECT_EQ(fat->create(r, 0, u"Long file name.txt", fat_attr_archive, file), STATUS_SUCCESS);
        // With 1 KiB clusters, 3072 bytes fill three clusters exactly. The damage cases need a
        // chain of more than one link.
        std::vector<std::uint8_t> data(3 * 1024, 0x5A);
        std::uint32_t done = 0;
        EXPECT_EQ(fat->write(r, file, 0, data.data(), static_cast<std::uint32_t>(data.size()), done),
                  STATUS_SUCCESS);
        EXPECT_EQ(fat->create(r, 0, u"DIR", fat_attr_directory, dir), STATUS_SUCCESS);
        EXPECT_EQ(fat->create(r, dir.dir_id(), u"INNER.BIN", fat_attr_archive, inner), STATUS_SUCCESS);
        EXPECT_EQ(fat->write(r, inner, 0, data.data(), 100, done), STATUS_SUCCESS);
        // The copy is taken while the engine and its request still live, so it holds just what has
        // reached the volume by now.
        return v.bytes();
    }

    std::vector<std::uint8_t> clean_;
};

TEST_F(FatVolumeTest, DamagedImagesGiveRawOrAnErrorAndStayInside) {
    const std::vector<std::uint8_t> base = populated();
    // Mounts the undamaged image only to learn where things lie: the file's first cluster, its
    // directory slot and the start of the FAT and the root folder.
    MemoryVolume probe(base);
    std::unique_ptr<FatVolume> fat;
    ASSERT_EQ(mount(probe, fat), STATUS_SUCCESS);
    FatVolume::Request r(*fat);
    FatEntry file, inner;
    ASSERT_EQ(fat->lookup(r, u"\\Long file name.txt", file), STATUS_SUCCESS);
    ASSERT_EQ(fat->lookup(r, u"\\DIR\\INNER.BIN", inner), STATUS_SUCCESS);
    const FatGeometry g = fat->geometry();
    const std::size_t fat0 = g.reserved_sectors * 512;
    const std::size_t root = g.root_first_sector * 512;
    // Directory entries are 32 bytes each, and the root folder of FAT16 is one contiguous area, so
    // the slot number gives the byte directly. In the entry, the first cluster is at 26 and the
    // size at 28.
    const std::size_t file_entry = root + file.slot * 32;

    // The first eight cases break the boot sector and must stop the mount. The last five break a
    // FAT link or the file's directory entry: the volume still mounts, and the damage shows when
    // the file is used.
    struct Case {
        const char* what;
        // Edits a copy of the populated image in place. For the total past the volume, the 16-bit
        // count at 19 is cleared so that the 32-bit one at 32 applies: 0x1FFFF is 131071 sectors,
        // on a volume of 16384.
        std::function<void(std::vector<std::uint8_t>&)> damage;
        NTSTATUS mount;   // what mounting gives
        NTSTATUS access;  // then what reading the file gives, when mounted
    } const cases[] = {
        {"sector size 1024", [](auto& b) { put16(b, 11, 1024); }, STATUS_UNRECOGNIZED_VOLUME, 0},
        {"cluster size 0", [](auto& b) { b[13] = 0; }, STATUS_UNRECOGNIZED_VOLUME, 0},
        {"cluster size 3", [](auto& b) { b[13] = 3; }, STATUS_UNRECOGNIZED_VOLUME, 0},
        {"FAT size 0", [](auto& b) { put16(b, 22, 0); }, STATUS_UNRECOGNIZED_VOLUME, 0},
        {"no FATs", [](auto& b) { b[16] = 0; }, STATUS_UNRECOGNIZED_VOLUME, 0},
        {"total past the volume", [](auto& b) { put16(b, 19, 0); b[32] = 0xFF; b[33] = 0xFF; b[34] = 0x01; },
         STATUS_UNRECOGNIZED_VOLUME, 0},
        {"no boot signature", [](auto& b) { b[510] = 0; }, STATUS_UNRECOGNIZED_VOLUME, 0},
        {"FAT too small for the clusters", [](auto& b) { put16(b, 22, 2); }, STATUS_UNRECOGNIZED_VOLUME, 0},
        {"chain that loops", [&](auto& b) {
             // The file was written first on an empty volume, so its clusters follow each other.
             // If it starts at cluster 2, the entry of cluster 3, at byte 6 of the FAT, is made to
             // point back to 2.
             const std::uint32_t second = file.first_cluster + 1;
             put16(b, fat0 + second * 2, static_cast<std::uint16_t>(file.first_cluster)); },
         STATUS_SUCCESS, STATUS_FILE_CORRUPT_ERROR},
        {"link past the FAT", [&](auto& b) { put16(b, fat0 + file.first_cluster * 2, 0xFFF0); },
         STATUS_SUCCESS, STATUS_FILE_CORRUPT_ERROR},
        {"entry at cluster 1", [&](auto& b) { put16(b, file_entry + 26, 1); },
         STATUS_SUCCESS, STATUS_FILE_CORRUPT_ERROR},
        {"entry at cluster 0 with a size", [&](auto& b) { put16(b, file_entry + 26, 0); },
         STATUS_SUCCESS, STATUS_FILE_CORRUPT_ERROR},
        {"size beyond the chain", [&](auto& b) { put16(b, file_entry + 30, 0x10); },
         STATUS_SUCCESS, STATUS_FILE_CORRUPT_ERROR},
    };
    for (const Case& c : cases) {
        // Each case starts from the sound image, so damage never adds up.
        std::vector<std::uint8_t> bytes = base;
        c.damage(bytes);
        MemoryVolume v(bytes);
        std::unique_ptr<FatVolume> damaged;
        EXPECT_EQ(mount(v, damaged), c.mount) << c.what;
        if (damaged) {
            FatVolume::Request d(*damaged);
            FatEntry e;
            NTSTATUS status = damaged->lookup(d, u"\\Long file name.txt", e);
            // One MiB is asked for because of the size case: 0x10 in the high half makes the size
            // 0x100000 + 3072, so the whole read lies within the claimed size but runs far past
            // the three clusters.
            std::vector<std::uint8_t> out(1 << 20);
            std::uint32_t done = 0;
            // The error may come from the lookup or from the read; either one is held against the
            // expected status.
            if (NT_SUCCESS(status)) status = damaged->read(d, e, 0, out.data(), 1 << 20, done);
            EXPECT_EQ(status, c.access) << c.what;
            // Writing to the damaged file fails too, leaving the FAT as it was.
            const std::vector<std::uint8_t> fat_before(v.bytes().begin() + fat0, v.bytes().begin() + fat0 + 512);
            if (NT_SUCCESS(damaged->lookup(d, u"\\Long file name.txt", e))) {
                // Offset 20000 falls in the twentieth cluster, beyond the three the file has, so
                // the write has to walk the bad chain or extend it.
                EXPECT_FALSE(NT_SUCCESS(damaged->write(d, e, 20000, out.data(), 4096, done))) << c.what;
            }
            EXPECT_TRUE(std::equal(fat_before.begin(), fat_before.end(), v.bytes().begin() + fat0)) << c.what;
        }
        // Checked for refused mounts too: parsing a bad boot sector must not send a read outside
        // either.
        EXPECT_EQ(v.outside, 0) << c.what;
    }
}

TEST_F(FatVolumeTest, ALongNameWhoseChecksumIsWrongShowsItsShortName) {
    std::vector<std::uint8_t> bytes = populated();
    MemoryVolume v(bytes);
    std::unique_ptr<FatVolume> fat;
    ASSERT_EQ(mount(v, fat), STATUS_SUCCESS);
    FatVolume::Request r(*fat);
    FatEntry file;
    // The different case shows that lookup ignores case.
    ASSERT_EQ(fat->lookup(r, u"\\long FILE name.TXT", file), STATUS_SUCCESS);
    EXPECT_EQ(file.short_name, u"LONGFI~1.TXT");
    // Long name entries stand before the short one. Were the two slots equal, there would be no
    // long entry to damage below.
    ASSERT_LT(file.first_slot, file.slot);
    // Byte 13 of a long name entry holds the checksum of the short name it belongs to. The 18
    // characters need two such entries at 13 each, and spoiling one is enough to drop the long
    // name.
    v.bytes()[fat->geometry().root_first_sector * 512 + file.first_slot * 32 + 13] ^= 0xFF;
    fat->forget_kept();  // changed around the engine
    std::vector<FatEntry> listed;
    ASSERT_EQ(fat->list(r, 0, listed), STATUS_SUCCESS);
    ASSERT_FALSE(listed.empty());
    // The file was created before DIR, so it comes first in the listing.
    EXPECT_EQ(listed.front().name, u"LONGFI~1.TXT");
    FatEntry again;
    EXPECT_EQ(fat->lookup(r, u"\\LONGFI~1.TXT", again), STATUS_SUCCESS);
}

TEST_F(FatVolumeTest, AliasesStayUniqueAndNamesAreChecked) {
    MemoryVolume v(clean_);
    std::unique_ptr<FatVolume> fat;
    ASSERT_EQ(mount(v, fat), STATUS_SUCCESS);
    FatVolume::Request r(*fat);
    std::vector<std::u16string> shorts;
    for (const char16_t* name : {u"Vaultrix.fs.tmp", u"Vaultrix.fs.1", u"Vaultrix.fs.2", u"PLAIN.TXT",
                                 u"plain2.txt"}) {
        FatEntry e;
        ASSERT_EQ(fat->create(r, 0, name, fat_attr_archive, e), STATUS_SUCCESS) << &name;
        shorts.push_back(e.short_name);
    }
    // The first three names all keep ~1 because an alias has to be unique with its extension, not
    // by its stem alone. The last two already fit 8.3 and are merely put in upper case.
    EXPECT_EQ(shorts, (std::vector<std::u16string>{u"VAULTR~1.TMP", u"VAULTR~1.1", u"VAULTR~1.2",
                                                   u"PLAIN.TXT", u"PLAIN2.TXT"}));
    FatEntry e;
    EXPECT_EQ(fat->create(r, 0, u"Vaultrix.fs.tmp", 0, e), STATUS_SUCCESS);  // engine: caller checks names
    // Unlike duplicates, the form of a name is checked by create itself: reserved characters, a
    // trailing dot, an empty name and the parent link are all refused.
    for (const char16_t* bad : {u"a*b", u"x?", u"a:b", u"trailing.", u"", u"..", u"a|b"})
        EXPECT_EQ(fat->create(r, 0, bad, fat_attr_archive, e), STATUS_OBJECT_NAME_INVALID);
    // A missing folder on the way and a missing last part give different errors, which callers can
    // tell apart.
    EXPECT_EQ(fat->lookup(r, u"\\missing\\x", e), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(fat->lookup(r, u"\\missing", e), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(FatVolumeTest, AFullVolumeKeepsTheOldSizeAndAConsistentFat) {
    MemoryVolume v(clean_);
    std::unique_ptr<FatVolume> fat;
    ASSERT_EQ(mount(v, fat), STATUS_SUCCESS);
    FatVolume::Request r(*fat);
    FatEntry e;
    ASSERT_EQ(fat->create(r, 0, u"big", fat_attr_archive, e), STATUS_SUCCESS);
    // Counted after the create: an empty file has no cluster, and the fixed root folder needs none
    // for its entry.
    const std::uint32_t free_before = fat->free_clusters();
    std::vector<std::uint8_t> chunk(1024 * 8, 1);
    std::uint32_t done = 0;
    ASSERT_EQ(fat->write(r, e, 0, chunk.data(), static_cast<std::uint32_t>(chunk.size()), done), STATUS_SUCCESS);
    // As many clusters as were free before the first 8 were taken, so this write needs 8 more than
    // are left.
    std::vector<std::uint8_t> huge(std::size_t(free_before) * 1024, 2);
    EXPECT_EQ(fat->write(r, e, chunk.size(), huge.data(), static_cast<std::uint32_t>(huge.size()), done),
              STATUS_DISK_FULL);
    EXPECT_EQ(done, 0u);
    FatEntry again;
    // A fresh lookup checks the size the volume records, not the one kept in e.
    ASSERT_EQ(fat->lookup(r, u"\\big", again), STATUS_SUCCESS);
    EXPECT_EQ(again.size, chunk.size());
    // Only the first write's 8 clusters are gone; what the failed write may have claimed has been
    // given back.
    EXPECT_EQ(fat->free_clusters(), free_before - 8);
    // The file's 8 clusters and the free ones add up to free_before, so this size is one cluster
    // too many.
    EXPECT_EQ(fat->set_size(r, again, std::uint64_t(free_before + 1) * 1024), STATUS_DISK_FULL);
    EXPECT_EQ(again.size, chunk.size());
    // A fresh mount counts the same free clusters from the FAT itself.
    std::unique_ptr<FatVolume> remounted;
    ASSERT_EQ(mount(v, remounted), STATUS_SUCCESS);
    EXPECT_EQ(remounted->free_clusters(), free_before - 8);
}

// What a request read is its own: one begun on a thread and ended on another
// leaves nothing behind for the first thread's later requests, which see a
// file another thread grew.
TEST_F(FatVolumeTest, ARequestEndedOnAnotherThreadLeavesNothingBehind) {
    MemoryVolume v(populated());
    std::unique_ptr<FatVolume> fat;
    ASSERT_EQ(mount(v, fat), STATUS_SUCCESS);
    FatEntry file;
    // Held by pointer so that another thread can destroy it.
    auto begun = std::make_unique<FatVolume::Request>(*fat);
    ASSERT_EQ(fat->lookup(*begun, u"\\Long file name.txt", file), STATUS_SUCCESS);
    std::thread([&] { begun.reset(); }).join();
    std::vector<std::uint8_t> out(1 << 16);
    std::uint32_t done = 0;
    {
        // This request ends with its block, before the writer starts, so the last read below
        // belongs to a new one.
        FatVolume::Request r(*fat);
        ASSERT_EQ(fat->read(r, file, 0, out.data(), file.size, done), STATUS_SUCCESS);
    }
    const std::vector<std::uint8_t> more(8192, 0x6B);
    std::thread([&] {
        FatVolume::Request r(*fat);
        std::uint32_t written = 0;
        // Appends at the old end, and the shared entry takes the new size: 3072 + 8192 = 11264.
        // The join lets the first thread use it afterwards without a race.
        ASSERT_EQ(fat->write(r, file, file.size, more.data(), 8192, written), STATUS_SUCCESS);
    }).join();
    FatVolume::Request r(*fat);
    ASSERT_EQ(fat->read(r, file, 0, out.data(), file.size, done), STATUS_SUCCESS);
    EXPECT_EQ(done, file.size);
    // The appended bytes begin at 11264 - 8192 = 3072, right after the old contents.
    EXPECT_TRUE(std::equal(more.begin(), more.end(), out.begin() + (file.size - 8192)));
}

// FAT12 has fewer than 4085 clusters and FAT32 at least 65525. Here 16384 / 8 gives at most 2048,
// 16384 / 1 lands between the limits, and 147456 / 1 lies well above them.
TEST(FatLayout, TheTypeFollowsTheClusterCount) {
    struct Case {
        std::uint64_t sectors;
        test_support::FatFormat format;
        FatType type;
    } const cases[] = {
        {16384, {12, 8, "A", 1}, FatType::fat12},  // 8 MiB in 4 KiB clusters
        {16384, {16, 1, "B", 2}, FatType::fat16},
        {16384 * 9, {32, 1, "C", 3}, FatType::fat32},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> bytes = formatted(c.sectors, c.format);
        FatGeometry g;
        ASSERT_EQ(parse_boot_sector(bytes, c.sectors, g), STATUS_SUCCESS) << c.format.bits;
        EXPECT_EQ(g.type, c.type) << c.format.bits;
    }
    // A FAT32-style boot sector on too few clusters is not FAT32: with no root
    // folder of its own it is no volume at all.
    std::vector<std::uint8_t> fat32 = formatted(16384 * 9, {32, 1, "D", 4});
    // 147456 / 64 leaves at most 2304 clusters, which is in the FAT12 range.
    fat32[13] = 64;  // now far fewer clusters
    FatGeometry g;
    EXPECT_EQ(parse_boot_sector(fat32, 16384 * 9, g), STATUS_UNRECOGNIZED_VOLUME);
}

TEST(FatTwelve, ChainsPackedInTwelveBitsStayConsistent) {
    // 8 MiB in 4 KiB clusters is FAT12: entries share bytes, odd and even.
    MemoryVolume v(formatted(16384, {12, 8, "V", 5}));
    std::unique_ptr<FatVolume> fat;
    ASSERT_EQ(mount(v, fat), STATUS_SUCCESS);
    FatVolume::Request r(*fat);
    ASSERT_EQ(fat->geometry().type, FatType::fat12);
    // 151675 bytes, or 38 clusters with the last one partly filled.
    std::vector<std::uint8_t> data(37 * 4096 + 123);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    FatEntry a, b, dir, inner;
    std::uint32_t done = 0;
    ASSERT_EQ(fat->create(r, 0, u"First.bin", fat_attr_archive, a), STATUS_SUCCESS);
    ASSERT_EQ(fat->create(r, 0, u"Second.bin", fat_attr_archive, b), STATUS_SUCCESS);
    // Steps of 5000 do not match the 4096-byte clusters, so writes start and end inside them.
    // Growing both files in turn mixes their clusters, so links do not simply lead to the next
    // number.
    for (std::size_t at = 0; at < data.size(); at += 5000) {  // interleaved growth
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(5000, data.size() - at));
        ASSERT_EQ(fat->write(r, a, at, data.data() + at, n, done), STATUS_SUCCESS);
        ASSERT_EQ(fat->write(r, b, at, data.data() + at, n, done), STATUS_SUCCESS);
    }
    ASSERT_EQ(fat->create(r, 0, u"A folder", fat_attr_directory, dir), STATUS_SUCCESS);
    ASSERT_EQ(fat->create(r, dir.dir_id(), u"inner.txt", fat_attr_archive, inner), STATUS_SUCCESS);
    ASSERT_EQ(fat->write(r, inner, 0, data.data(), 10, done), STATUS_SUCCESS);
    // Frees clusters lying between those of the second file, whose chain must come through
    // untouched.
    ASSERT_EQ(fat->remove(r, a), STATUS_SUCCESS);
    // 9000 bytes need 3 clusters, so the other 35 go free and the third becomes the end of the
    // chain.
    ASSERT_EQ(fat->set_size(r, b, 9000), STATUS_SUCCESS);
    std::vector<std::uint8_t> back(9000);
    FatEntry again;
    ASSERT_EQ(fat->lookup(r, u"\\second.BIN", again), STATUS_SUCCESS);
    ASSERT_EQ(fat->read(r, again, 0, back.data(), 9000, done), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));

    const auto path = std::filesystem::temp_directory_path() /
                      ("vx-fat12-" + std::to_string(::getpid()) + ".img");
    {
        // The inner block closes the stream, so the whole image is in the file before the checker
        // opens it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(v.bytes().data()), std::streamsize(v.bytes().size()));
    }
    // An outside checker judges the FAT, so a mistake the engine makes alike in reading and
    // writing would still show.
    const test_support::FsckResult fsck = test_support::fsck_fat(path, 0, 16384);
    std::filesystem::remove(path);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace
}  // namespace machine
