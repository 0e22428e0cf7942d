// Kept FAT and folder sectors: served again without a read below, dropped
// by a write, and never kept from a read that a write overtook.

#include "machine/fat_kept_sectors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "fat_tools.h"
#include "machine/fat_volume.h"

namespace machine {
namespace {

// A volume in memory that counts its reads; a read may be held after it
// copied the bytes, as a slow disk would hold it.
class CountingVolume : public SectorIo {
public:
    explicit CountingVolume(std::size_t sectors) : bytes_(sectors * fat_sector_bytes) {}
    NTSTATUS read(std::uint64_t offset, void* data, std::uint32_t bytes) override {
        std::memcpy(data, bytes_.data() + offset, bytes);
        ++reads;
        std::unique_lock lock(mutex_);
        if (hold_reads) {
            read_waiting = true;
            released_.wait(lock, [&] { return !hold_reads; });
        }
        return STATUS_SUCCESS;
    }
    // A held write waits before it changes anything.
    NTSTATUS write(std::uint64_t offset, const void* data, std::uint32_t bytes) override {
        {
            std::unique_lock lock(mutex_);
            if (hold_writes) {
                write_waiting = true;
                released_.wait(lock, [&] { return !hold_writes; });
            }
        }
        std::memcpy(bytes_.data() + offset, data, bytes);
        return STATUS_SUCCESS;
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_reads = hold_writes = false;
        released_.notify_all();
    }

    std::atomic<int> reads{0};
    std::atomic<bool> read_waiting{false}, write_waiting{false};
    bool hold_reads = false, hold_writes = false;  // set before what they hold begins

private:
    std::vector<std::uint8_t> bytes_;
    std::mutex mutex_;
    std::condition_variable released_;
};

std::vector<std::uint8_t> sectors_of(std::uint8_t value, std::size_t count = 1) {
    return std::vector<std::uint8_t>(count * fat_sector_bytes, value);
}

TEST(KeptSectors, AReadIsServedAgainUntilAWriteCoversIt) {
    CountingVolume volume(16);
    KeptSectors kept(volume);
    ASSERT_EQ(kept.write(0, sectors_of(1, 4).data(), 4 * fat_sector_bytes), STATUS_SUCCESS);
    std::vector<std::uint8_t> out(4 * fat_sector_bytes);
    ASSERT_EQ(kept.read_kept(KeptKind::folder, 0, out.data(), 4 * fat_sector_bytes), STATUS_SUCCESS);
    ASSERT_EQ(kept.read_kept(KeptKind::folder, 0, out.data(), 4 * fat_sector_bytes), STATUS_SUCCESS);
    EXPECT_EQ(volume.reads, 1);
    EXPECT_EQ(out, sectors_of(1, 4));

    // A write of one sector drops that one; a read of all four goes below.
    ASSERT_EQ(kept.write(2 * fat_sector_bytes, sectors_of(2).data(), fat_sector_bytes), STATUS_SUCCESS);
    ASSERT_EQ(kept.read_kept(KeptKind::folder, 0, out.data(), 4 * fat_sector_bytes), STATUS_SUCCESS);
    EXPECT_EQ(volume.reads, 2);
    EXPECT_EQ(out[2 * fat_sector_bytes], 2);
    EXPECT_EQ(out[3 * fat_sector_bytes], 1);

    // Data reads are never kept; forgetting drops everything.
    ASSERT_EQ(kept.read(8 * fat_sector_bytes, out.data(), fat_sector_bytes), STATUS_SUCCESS);
    EXPECT_EQ(kept.kept(), 4u);
    kept.forget_all();
    EXPECT_EQ(kept.kept(), 0u);
}

// A read beside a write may see the sectors before or after it; either
// way what it saw is not kept, and the next read sees the write.
TEST(KeptSectors, AReadBesideAWriteKeepsNothing) {
    for (const bool read_first : {true, false}) {
        CountingVolume volume(4);
        KeptSectors kept(volume);
        std::vector<std::uint8_t> seen(fat_sector_bytes);
        std::thread first;
        if (read_first) {  // the read has the old bytes when the write lands
            volume.hold_reads = true;
            first = std::thread([&] { kept.read_kept(KeptKind::folder, 0, seen.data(), fat_sector_bytes); });
            while (!volume.read_waiting) std::this_thread::yield();
            ASSERT_EQ(kept.write(0, sectors_of(7).data(), fat_sector_bytes), STATUS_SUCCESS);
        } else {  // the read begins while the write is under way
            volume.hold_writes = true;
            first = std::thread([&] { kept.write(0, sectors_of(7).data(), fat_sector_bytes); });
            while (!volume.write_waiting) std::this_thread::yield();
            ASSERT_EQ(kept.read_kept(KeptKind::folder, 0, seen.data(), fat_sector_bytes), STATUS_SUCCESS);
        }
        volume.release();
        first.join();
        EXPECT_EQ(seen[0], 0) << read_first;
        std::vector<std::uint8_t> now(fat_sector_bytes);
        ASSERT_EQ(kept.read_kept(KeptKind::folder, 0, now.data(), fat_sector_bytes), STATUS_SUCCESS);
        EXPECT_EQ(now[0], 7) << read_first;
    }
}

// Each kind keeps its half of the bound and lets its least recently used
// sector go first; a flood of one kind leaves the other's sectors kept.
TEST(KeptSectors, EachKindKeepsItsHalfAndDropsTheLeastRecentlyUsed) {
    const std::size_t bound = 16 * fat_sector_bytes;  // 8 sectors of each kind
    CountingVolume volume(64);
    KeptSectors kept(volume, bound);
    const std::size_t each = kept.most_kept(KeptKind::folder);
    ASSERT_EQ(each, 8u);
    std::vector<std::uint8_t> out(64 * fat_sector_bytes);
    const auto read = [&](KeptKind kind, std::uint64_t sector, std::uint32_t count = 1) {
        ASSERT_EQ(kept.read_kept(kind, sector * fat_sector_bytes, out.data(), count * fat_sector_bytes),
                  STATUS_SUCCESS);
    };
    // Folder sectors 0..7 fill their half; 0 is used again, so 1 is the oldest.
    for (std::uint64_t s = 0; s < each; ++s) read(KeptKind::folder, s);
    read(KeptKind::folder, 0);
    read(KeptKind::folder, 8);
    EXPECT_EQ(kept.kept(KeptKind::folder), each);
    int before = volume.reads;
    read(KeptKind::folder, 0);
    read(KeptKind::folder, 2, 7);  // 2..8, all kept still
    EXPECT_EQ(volume.reads, before);
    read(KeptKind::folder, 1);  // went first
    EXPECT_EQ(volume.reads, before + 1);

    // Forty FAT sectors in one read: the FAT keeps its last eight, the folders stay.
    read(KeptKind::fat, 20, 40);
    EXPECT_EQ(kept.kept(KeptKind::fat), each);
    EXPECT_EQ(kept.kept(KeptKind::folder), each);
    before = volume.reads;
    read(KeptKind::fat, 52, 8);
    read(KeptKind::folder, 2, 7);
    EXPECT_EQ(volume.reads, before);

    // A long write drops what it covers among the kept ones, of both kinds.
    ASSERT_EQ(kept.write(0, out.data(), static_cast<std::uint32_t>(out.size())), STATUS_SUCCESS);
    EXPECT_EQ(kept.kept(), 0u);
}

// A volume in a sparse image file that counts the reads below.
class ImageVolume : public SectorIo {
public:
    explicit ImageVolume(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR)) {}
    ~ImageVolume() override { ::close(fd_); }
    NTSTATUS read(std::uint64_t offset, void* data, std::uint32_t bytes) override {
        ++reads;
        return ::pread(fd_, data, bytes, static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes)
                   ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
    }
    NTSTATUS write(std::uint64_t offset, const void* data, std::uint32_t bytes) override {
        return ::pwrite(fd_, data, bytes, static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes)
                   ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
    }
    int reads = 0;

private:
    int fd_;
};

// The mount counts the free clusters over the whole FAT; on a volume whose
// FAT is larger than the kept sectors hold, the folders are kept after it.
TEST(KeptSectors, AFatLargerThanTheBoundLeavesTheFoldersKeptAfterMount) {
    const std::uint64_t sectors = 160 * 2048;  // 160 MiB of one-sector clusters
    const auto path = std::filesystem::temp_directory_path() /
                      ("vx-fat-big-" + std::to_string(::getpid()) + ".img");
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(path, sectors * fat_sector_bytes);
    std::string log;
    ASSERT_TRUE(test_support::format_fat(path, 0, sectors, {32, 1, "BIG", 1}, &log)) << log;
    {
        ImageVolume volume(path);
        std::unique_ptr<FatVolume> fat;
        ASSERT_EQ(FatVolume::mount(volume, sectors, [] { return std::int64_t{0}; }, fat),
                  STATUS_SUCCESS);
        ASSERT_GT(fat->geometry().fat_sectors, KeptSectors::default_bytes / fat_sector_bytes);
        FatEntry made;
        std::vector<FatEntry> listed;
        {
            FatVolume::Request request(*fat);
            ASSERT_EQ(fat->create(request, 0, u"Folder", fat_attr_directory, made), STATUS_SUCCESS);
        }
        int before = 0;
        for (int i = 0; i < 4; ++i) {  // each listing a request of its own; the first reads
            if (i == 1) before = volume.reads;
            FatVolume::Request root(*fat), inner(*fat);
            ASSERT_EQ(fat->list(root, 0, listed), STATUS_SUCCESS);
            ASSERT_EQ(listed.size(), 1u);
            ASSERT_EQ(fat->list(inner, made.dir_id(), listed), STATUS_SUCCESS);
        }
        EXPECT_EQ(volume.reads, before) << "listings read the volume again";
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace machine
