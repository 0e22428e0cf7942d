// The volatile write cache of a simulated disk: what the medium holds after
// a power cut, given writes with and without write-through, flushes and a
// cache that fills up; what reads see before the cut; and the cache
// information control code.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "disk_fixture.h"
#include "machine/disk_faults.h"

namespace machine_test {
namespace {


// What a region holds on the medium after the cut: the acknowledged data,
// the old data, or some sectors of each as the cut's seed chose.
enum class Held { acknowledged, old, mixed };

struct CacheCase {
    const char* name;
    bool cache;
    std::uint64_t capacity;  // sectors
    bool flush;              // after the two cached writes
    bool through;            // then a write-through write over the second's tail
    Held first;              // sectors 100..115, the first write
    Held second;             // sectors 116..123 (116..131 without the write-through one)
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t first_write = 100, second_write = 116, through_write = 124;
constexpr ULONG S = 512;

class disk_write_cache : public OneDiskFixture, public ::testing::WithParamInterface<CacheCase> {
protected:
    bool cache_reported() {
        Result r = control(top_of(0), IOCTL_DISK_GET_CACHE_INFORMATION, {},
                           sizeof(DISK_CACHE_INFORMATION));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, sizeof(DISK_CACHE_INFORMATION));
        DISK_CACHE_INFORMATION info{};
        std::memcpy(&info, r.data.data(), sizeof info);
        return info.WriteCacheEnabled;
    }
};

// Counts the sectors of [first, first + count) of `seen` equal to `data`
// and to zero (the old contents); every sector must be one of the two.
void expect_held(const std::vector<std::byte>& seen, std::uint64_t first, std::uint64_t count,
                 const std::vector<std::byte>& data, std::uint64_t data_first, Held held,
                 std::string& picture) {
    std::uint64_t fresh = 0, old = 0;
    const std::vector<std::byte> zero(S);
    for (std::uint64_t s = first; s < first + count; ++s) {
        const std::byte* sector = seen.data() + (s - first_write) * S;
        const bool is_new = std::memcmp(sector, data.data() + (s - data_first) * S, S) == 0;
        const bool is_old = std::memcmp(sector, zero.data(), S) == 0;
        EXPECT_TRUE(is_new || is_old) << "sector " << s << " is neither old nor new";
        fresh += is_new;
        old += is_old;
        picture += is_new ? 'n' : 'o';
    }
    switch (held) {
    case Held::acknowledged: EXPECT_EQ(fresh, count) << "from " << first; break;
    case Held::old: EXPECT_EQ(old, count) << "from " << first; break;
    case Held::mixed:
        EXPECT_GT(fresh, 0u) << "from " << first;
        EXPECT_GT(old, 0u) << "from " << first;
        break;
    }
}

TEST_P(disk_write_cache, medium_after_the_cut) {
    const CacheCase c = GetParam();
    const auto one = pattern(16 * S, 1), two = pattern(16 * S, 2), three = pattern(16 * S, 3);
    std::string pictures[2];
    for (std::uint64_t seed : {1u, 2u}) {
        SCOPED_TRACE("cut seed " + std::to_string(seed));
        attach(c.cache);
        disk().faults().set_write_cache(c.cache, c.capacity);
        disk().faults().set_cut_seed(seed);
        EXPECT_EQ(cache_reported(), c.cache);
        ASSERT_EQ(write(top_of(0), first_write * S, one).status, STATUS_SUCCESS);
        ASSERT_EQ(write(top_of(0), second_write * S, two).status, STATUS_SUCCESS);
        if (c.flush) {
            ASSERT_EQ(flush(top_of(0)).status, STATUS_SUCCESS);
        }
        if (c.through) {
            ASSERT_EQ(write(top_of(0), through_write * S, three, SL_WRITE_THROUGH).status,
                      STATUS_SUCCESS);
        }

        // Before the cut the disk reads back what it acknowledged.
        std::vector<std::byte> acknowledged = one;
        acknowledged.insert(acknowledged.end(), two.begin(), two.end());
        acknowledged.resize(40 * S);
        if (c.through) std::copy(three.begin(), three.end(), acknowledged.begin() + 24 * S);
        EXPECT_EQ(read(top_of(0), first_write * S, 40 * S).data, acknowledged);

        disk().faults().set_write_budget(0);
        EXPECT_EQ(disk().faults().cached_sectors(), 0u);
        reboot_disks();
        attach(false);
        const Result back = read(top_of(0), first_write * S, 40 * S);
        ASSERT_EQ(back.status, STATUS_SUCCESS);
        std::string& picture = pictures[seed - 1];
        expect_held(back.data, first_write, 16, one, first_write, c.first, picture);
        expect_held(back.data, second_write, c.through ? 8 : 16, two, second_write, c.second,
                    picture);
        if (c.through) {
            expect_held(back.data, through_write, 16, three, through_write, Held::acknowledged,
                        picture);
        }
        // Put the region back for the next seed.
        ASSERT_EQ(write(top_of(0), first_write * S, std::vector<std::byte>(40 * S)).status,
                  STATUS_SUCCESS);
        reboot_disks();
    }
    // The seed decides: the same writes and cut under another seed keep other sectors.
    if (c.first == Held::mixed || c.second == Held::mixed) {
        EXPECT_NE(pictures[0], pictures[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    rows, disk_write_cache,
    ::testing::Values(
        CacheCase{"off", false, 4096, false, false, Held::acknowledged, Held::acknowledged},
        CacheCase{"cached", true, 4096, false, false, Held::mixed, Held::mixed},
        CacheCase{"flushed", true, 4096, true, false, Held::acknowledged, Held::acknowledged},
        CacheCase{"write_through_over_cached", true, 4096, false, true, Held::mixed, Held::mixed},
        // The second write does not fit beside the first: the first goes on the medium.
        CacheCase{"full", true, 24, false, false, Held::acknowledged, Held::mixed},
        // A write larger than the whole cache goes straight to the medium.
        CacheCase{"larger_than_the_cache", true, 8, false, false, Held::acknowledged,
                  Held::acknowledged}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

// A cut in the middle of a cached multi-sector write: the budget counts
// acknowledged sectors, the rest of the write fails, and every later request
// is refused; nothing reaches the medium after the cut.
TEST_F(disk_write_cache, budget_counts_acknowledged_sectors) {
    attach(true);
    disk().faults().set_cut_seed(7);
    disk().faults().set_write_budget(10);
    EXPECT_EQ(write(top_of(0), first_write * S, pattern(8 * S, 4)).status, STATUS_SUCCESS);
    EXPECT_EQ(disk().faults().cached_sectors(), 8u);
    EXPECT_EQ(write(top_of(0), second_write * S, pattern(8 * S, 5)).status,
              STATUS_DEVICE_NOT_READY);
    EXPECT_TRUE(disk().faults().power_lost());
    EXPECT_EQ(disk().faults().cached_sectors(), 0u);
    EXPECT_EQ(flush(top_of(0)).status, STATUS_DEVICE_NOT_READY);
    reboot_disks();
    attach(false);
    const Result back = read(top_of(0), (second_write + 2) * S, 6 * S);
    EXPECT_EQ(back.data, std::vector<std::byte>(6 * S)) << "past the budget nothing persisted";
}

}  // namespace
}  // namespace machine_test
