// Kept FAT and folder sectors: served again without a read below, dropped
// by a write, and never kept from a read that a write overtook.

#include "machine/fat_kept_sectors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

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
    ASSERT_EQ(kept.read_kept(0, out.data(), 4 * fat_sector_bytes), STATUS_SUCCESS);
    ASSERT_EQ(kept.read_kept(0, out.data(), 4 * fat_sector_bytes), STATUS_SUCCESS);
    EXPECT_EQ(volume.reads, 1);
    EXPECT_EQ(out, sectors_of(1, 4));

    // A write of one sector drops that one; a read of all four goes below.
    ASSERT_EQ(kept.write(2 * fat_sector_bytes, sectors_of(2).data(), fat_sector_bytes), STATUS_SUCCESS);
    ASSERT_EQ(kept.read_kept(0, out.data(), 4 * fat_sector_bytes), STATUS_SUCCESS);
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
            first = std::thread([&] { kept.read_kept(0, seen.data(), fat_sector_bytes); });
            while (!volume.read_waiting) std::this_thread::yield();
            ASSERT_EQ(kept.write(0, sectors_of(7).data(), fat_sector_bytes), STATUS_SUCCESS);
        } else {  // the read begins while the write is under way
            volume.hold_writes = true;
            first = std::thread([&] { kept.write(0, sectors_of(7).data(), fat_sector_bytes); });
            while (!volume.write_waiting) std::this_thread::yield();
            ASSERT_EQ(kept.read_kept(0, seen.data(), fat_sector_bytes), STATUS_SUCCESS);
        }
        volume.release();
        first.join();
        EXPECT_EQ(seen[0], 0) << read_first;
        std::vector<std::uint8_t> now(fat_sector_bytes);
        ASSERT_EQ(kept.read_kept(0, now.data(), fat_sector_bytes), STATUS_SUCCESS);
        EXPECT_EQ(now[0], 7) << read_first;
    }
}

TEST(KeptSectors, NoMoreThanTheBoundIsKept) {
    const std::size_t count = KeptSectors::most_kept + 8;
    CountingVolume volume(count);
    KeptSectors kept(volume);
    std::vector<std::uint8_t> out(count * fat_sector_bytes);
    ASSERT_EQ(kept.read_kept(0, out.data(), static_cast<std::uint32_t>(out.size())), STATUS_SUCCESS);
    EXPECT_EQ(kept.kept(), KeptSectors::most_kept);
    // A long write drops what it covers among the kept ones.
    ASSERT_EQ(kept.write(0, out.data(), static_cast<std::uint32_t>(out.size())), STATUS_SUCCESS);
    EXPECT_EQ(kept.kept(), 0u);
}

}  // namespace
}  // namespace machine
