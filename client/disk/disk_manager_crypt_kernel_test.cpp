// The disk manager's conversion on the in-process machine, with the crypt
// events as its sink: a paused conversion resumes from what the driver
// recorded, the drive states reach the crypt slots, a second disk carries
// the installation's ids exactly while it holds encrypted runs, and a second
// conversion anywhere is refused at once.

#include "disk/disk_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <vector>

#include "disk/crypt_work_list.h"
#include "support/call_outcome.h"
#include "support/disk_manager_fixture.h"
#include "utils.h"
#include "vxlx/crypt_events.h"
#include "win32/sync.h"

namespace {

using Sector = std::array<std::uint8_t, 512>;
using Table = std::vector<VXLX_crypt_letter>;
using Runs = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

constexpr ULONG usb_disk = 2;
constexpr std::uint64_t g_first = 63, h_first = 4063, part_count = 4000;

Sector pattern(std::uint8_t seed) {
    Sector s;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(seed + i * 13);
    return s;
}

// Sends every message on and lets a test look at each progress record on
// the way (the conversion's own thread, between two chunks).
struct WatchingSink : VXLX_progress_sink {
    VXLX_progress_sink* next = nullptr;
    std::function<void(const VXLX_crypt_progress&)> watch;
    DWORD notify(DWORD message, const void* data, DWORD size) override {
        if (message == VXLX_MSG_CRYPT_PROGRESS && size == sizeof(VXLX_crypt_progress) && watch) {
            VXLX_crypt_progress progress;
            std::memcpy(&progress, data, sizeof progress);
            watch(progress);
        }
        return next != nullptr ? next->notify(message, data, size) : 0;
    }
};

// Disk 2, on USB: G: and H:, 4,000 sectors each, patterns inside G:.
class DiskManagerCrypt : public DiskManagerFixture {
protected:
    void SetUp() override {
        DiskManagerFixture::SetUp();
        if (HasFatalFailure()) return;
        test_support::DiskImageBuilder layout(16384);
        layout.primary(0x0C, g_first, part_count).primary(0x0C, h_first, part_count);
        for (const std::uint64_t s : {std::uint64_t{100}, std::uint64_t{3000}})
            layout.bytes_at(s * 512, pattern(std::uint8_t(s)));
        machine::DiskSpec spec;
        spec.letters = {{1, u'G'}, {2, u'H'}};
        spec.bus = BusTypeUsb;
        ASSERT_EQ(attach(usb_disk, layout, spec), STATUS_SUCCESS);
        vxdrv_device_extension* extension = filter(usb_disk);
        ASSERT_NE(extension, nullptr);
        extension->disk_number = usb_disk;
        ASSERT_TRUE(vxdrv_insert_disk(extension));
        original_mbr_ = boot_sector0();
        manager_ = make_manager();
        install(*manager_);
    }
    void TearDown() override {
        // The machine is halted, not unloaded: the driver frees a disk's
        // reserved regions and the mounted volume only when told, and the
        // kernel's leak check counts what is left.
        if (manager_) manager_->clear_all_reserved_regions();
        if (manager_) manager_->close();
        manager_.reset();
        DiskManagerFixture::TearDown();
    }

    Runs runs(ULONG number) {
        VXLX_driver_interface driver(device());
        VXDRV_disk_state state;
        driver.get_disk_state(number, state);
        Runs out;
        for (std::uint32_t i = 0; i < state.count; ++i)
            out.emplace_back(state.runs[i].first, state.runs[i].count);
        return out;
    }
    // DBID and MID of the disk's information, {0, 0} without one.
    std::pair<DWORD, DWORD> ids(ULONG number) {
        VXLX_disk disk(host(), number, device());
        if (!disk.has_disk_info()) return {0, 0};
        return {disk.get_database_id(), disk.get_machine_id()};
    }
    void apply(const Table& table, VXLX_progress_sink* sink) {
        manager_->apply_cryption(table, sink);
    }

    Sector original_mbr_{};
    std::unique_ptr<VXLX_disk_manager> manager_;
    const std::pair<DWORD, DWORD> installed_ids{0x11, 0x22};
};

TEST_F(DiskManagerCrypt, PausedConversionResumesFromTheRecordedRuns) {
    VXLX_crypt_events events(host(), &VXLX_disk_manager_drive_states, device());
    ResetEvent(events.pause_event());
    WatchingSink pausing;
    pausing.next = &events;
    int records = 0;
    pausing.watch = [&](const VXLX_crypt_progress&) {
        if (++records == 2) SetEvent(events.pause_event());
    };
    const Table g_whole = {{'g', VXLX_CRYPT_MODE_WHOLE}};
    EXPECT_EQ(thrown([&] { apply(g_whole, &pausing); }), VXLX_CRYPT_STOP);
    EXPECT_EQ(runs(usb_disk), (Runs{{g_first, 800}}));
    EXPECT_TRUE(manager_->has_crypt_work(g_whole));

    ResetEvent(events.pause_event());
    apply(g_whole, &events);
    EXPECT_EQ(runs(usb_disk), (Runs{{g_first, 4000}}));
    EXPECT_FALSE(manager_->has_crypt_work(g_whole));
    EXPECT_NE(raw_sector(usb_disk, 100), pattern(100));

    VXLX_driver_interface driver(device());
    const VXDRV_crypt_progress progress = vxproto::crypt_progress(driver.get_crypt_slot(1));
    EXPECT_EQ(progress.disk, usb_disk);
    EXPECT_EQ(progress.drive_letter, 'G');
    EXPECT_EQ(progress.encrypt, 1);
    EXPECT_EQ(progress.percent, 100);
    // The worker going idle refreshes the drive states.
    events.publish_crypt_progress(0, 0xFF, 0, 0, 0);
    const auto states = vxproto::crypt_drive_states(driver.get_crypt_slot(2));
    const std::vector<std::uint8_t> filled(states.begin(), states.begin() + 5);
    // C: and E: on the boot disk, F: on disk 1, then G: whole and H: clear.
    EXPECT_EQ(filled, (std::vector<std::uint8_t>{0x82, 0x84, 0x85, 0xC6, 0x87}));

    // Decrypting undoes exactly one encryption: the resumed part was not
    // encrypted twice.
    apply({}, &events);
    EXPECT_TRUE(runs(usb_disk).empty());
    EXPECT_EQ(raw_sector(usb_disk, 100), pattern(100));
    EXPECT_EQ(raw_sector(usb_disk, 3000), pattern(std::uint8_t(3000)));
}

TEST_F(DiskManagerCrypt, SecondDiskCarriesTheIdsWhileItHoldsRuns) {
    WatchingSink watching;
    std::vector<std::pair<DWORD, DWORD>> seen;
    watching.watch = [&](const VXLX_crypt_progress&) { seen.push_back(ids(usb_disk)); };
    const auto all_seen = [&](std::pair<DWORD, DWORD> expected) {
        const bool all = !seen.empty() &&
                         std::all_of(seen.begin(), seen.end(), [&](auto s) { return s == expected; });
        seen.clear();
        return all;
    };
    const VXLX_crypt_letter g{'G', VXLX_CRYPT_MODE_WHOLE}, h{'H', VXLX_CRYPT_MODE_WHOLE};

    apply({g}, &watching);  // disk information made with the installation's ids
    EXPECT_TRUE(all_seen(installed_ids));
    // Decrypt G:, then encrypt H: — no runs in between, the ids stay.
    apply({h}, &watching);
    EXPECT_TRUE(all_seen(installed_ids));
    EXPECT_EQ(ids(usb_disk), installed_ids);
    // Two decrypt items: the ids go only after the last.
    apply({g, h}, &watching);
    seen.clear();
    apply({}, &watching);
    EXPECT_TRUE(all_seen(installed_ids));
    EXPECT_TRUE(runs(usb_disk).empty());
    EXPECT_EQ(ids(usb_disk), (std::pair<DWORD, DWORD>{0, 0}));
    // Information without runs: the ids are copied before the first item.
    apply({g}, &watching);
    EXPECT_TRUE(all_seen(installed_ids));
}

TEST_F(DiskManagerCrypt, ASecondConversionAnywhereIsRefusedAtOnce) {
    auto other = make_manager();
    DWORD refused = 0;
    bool busy_elsewhere = false, busy_here = true;
    WatchingSink watching;
    watching.watch = [&](const VXLX_crypt_progress&) {
        if (refused != 0) return;
        busy_here = manager_->is_crypt_busy();
        std::async(std::launch::async, [&] {
            busy_elsewhere = other->is_crypt_busy();
            refused = thrown([&] { other->apply_cryption(Table{}, nullptr); });
        }).wait();
    };
    apply({{'G', VXLX_CRYPT_MODE_FIRST_TENTH}}, &watching);
    EXPECT_EQ(refused, VXLX_ERROR_CRYPT_MUTEX_HELD);
    EXPECT_TRUE(busy_elsewhere);
    EXPECT_FALSE(busy_here);
    EXPECT_FALSE(manager_->is_crypt_busy());
}

TEST_F(DiskManagerCrypt, WorkNeedsAnInstallation) {
    auto fresh = make_manager();
    manager_->uninstall(original_mbr_);
    manager_.reset();
    const Table g_whole = {{'G', VXLX_CRYPT_MODE_WHOLE}};
    EXPECT_EQ(thrown([&] { return fresh->has_crypt_work(g_whole); }), VXLX_ERROR_NOT_INSTALLED);
    EXPECT_EQ(thrown([&] { fresh->apply_cryption(g_whole, nullptr); }), VXLX_ERROR_NOT_INSTALLED);
    EXPECT_TRUE(runs(usb_disk).empty());
}

TEST_F(DiskManagerCrypt, UnsupportedBusFollowsTheFirstPartitionWithTheLetter) {
    struct Case { const char* name; WCHAR letter; bool unsupported; };
    const Case cases[] = {{"USB disk", u'G', true},     {"lower case", u'h', true},
                          {"ATA boot disk", u'C', false}, {"no such letter", u'Q', false},
                          {"letter 0", 0, false},         {"not a letter", u'[', false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager_->is_unsupported_bus_drive(c.letter), c.unsupported);
    }
}

}  // namespace
