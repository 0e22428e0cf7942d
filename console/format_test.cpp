// The pure decisions of a recovery medium format, and the console's sink:
// what a drive's geometry and partition make of the FAT32 format, and the
// message each report posts.

#include <gtest/gtest.h>

#include "fat32_format.h"
#include "format_codes.h"
#include "ui/messages.h"
#include "ui/windows.h"

namespace {

// Checks fat32_plan against drives given as plain structures, and the window sink against a real
// message queue. The two helpers fill in a geometry and a partition, so a test names only the
// values it varies. The plan tests compare the answer's code, its too_small flag and its layout,
// while the sink test makes four reports to one window and then takes the messages back in order.
DISK_GEOMETRY geometry(ULONG bytes_per_sector, ULONG heads = 255, ULONG per_track = 63) {
    DISK_GEOMETRY g{};
    g.MediaType = RemovableMedia;
    g.TracksPerCylinder = heads;
    g.SectorsPerTrack = per_track;
    g.BytesPerSector = bytes_per_sector;
    return g;
}

PARTITION_INFORMATION partition(std::uint64_t length, ULONG hidden = 63) {
    PARTITION_INFORMATION p{};
    // The signed cast carries the table's ~0ull over as a length of -1.
    p.PartitionLength.QuadPart = LONGLONG(length);
    p.HiddenSectors = hidden;
    return p;
}

TEST(FormatPlan, DriveChecksAndSizes) {
    constexpr std::uint64_t MB = 1048576;
    struct Case {
        const char* name;
        DISK_GEOMETRY geometry;
        std::uint64_t length;
        DWORD code;
        bool too_small;
        DWORD total_sectors, sectors_per_cluster;
    };
    // Lengths are in bytes: 64 MiB / 512 gives 131,072 sectors, and 300 bytes more add none. Rows
    // with zero total sectors expect no layout, whereas those of 65,536 and 67,631 sectors still
    // carry theirs beside too_small.
    const Case cases[] = {
        {"64 MiB", geometry(512), 64 * MB, 0, false, 131072, 1},
        {"4096-byte sectors", geometry(4096), 64 * MB, VXLX_FORMAT_SECTOR_SIZE, false, 0, 0},
        {"a partial sector is dropped", geometry(512), 64 * MB + 300, 0, false, 131072, 1},
        {"1 GiB", geometry(512), 1024 * MB, 0, false, 2097152, 8},
        {"24 MiB: fewer than 65,536 sectors", geometry(512), 24 * MB, 0, true, 0, 0},
        {"65,536 sectors: fewer than 65,525 clusters", geometry(512), 65536 * 512, 0, true, 65536, 1},
        {"67,631 sectors: a FAT one entry short", geometry(512), 67631 * 512, 0, true, 67631, 1},
        {"0xFFFFFFFF sectors", geometry(512), 0xFFFFFFFFull * 512, VXLX_FORMAT_TOO_LARGE, false, 0, 0},
        {"a negative length", geometry(512), ~0ull, 0, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VXLX_fat32_plan plan = fat32_plan(c.geometry, partition(c.length));
        EXPECT_EQ(plan.code, c.code);
        EXPECT_EQ(plan.too_small, c.too_small);
        EXPECT_EQ(plan.layout.total_sectors, c.total_sectors);
        // Zero in the table leaves the cluster size unchecked, as no layout is expected there.
        if (c.sectors_per_cluster) {
            EXPECT_EQ(plan.layout.sectors_per_cluster, c.sectors_per_cluster);
        }
    }
}

TEST(FormatPlan, BootSectorTakesTheDriveAsReported) {
    const VXLX_fat32_plan plan = fat32_plan(geometry(512, 0, 32), partition(64 << 20, 2048));
    EXPECT_EQ(plan.geometry.heads, 0);  // zero heads are written as reported
    EXPECT_EQ(plan.geometry.sectors_per_track, 32);
    EXPECT_EQ(plan.geometry.hidden_sectors, 2048u);
}

TEST(FormatSink, EachReportPostsItsMessage) {
    // Created on the test's own thread, whose queue then receives the posts, so no message loop
    // has to run.
    const HWND window = CreateWindowExW(0, u"Static", u"format", 0, 0, 0, 10, 10, nullptr,
                                        nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    VXLX_window_format_sink sink(window);
    sink.started();
    sink.progress(40);
    // The top bit is set, so a code sign-extended on its way into a 64-bit lParam would not match.
    sink.error(0xE0810002);
    sink.done();
    struct Posted { UINT message; WPARAM wparam; LPARAM lparam; };
    const Posted expected[] = {{WM_FORMAT_STARTED, 0, 0},
                               {WM_FORMAT_PROGRESS, 40, 0},
                               {WM_FORMAT_ERROR, 0, LPARAM(0xE0810002)},
                               {WM_FORMAT_DONE, 1, 0}};
    for (const Posted& e : expected) {
        MSG msg{};
        ASSERT_TRUE(PeekMessageW(&msg, window, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, e.message);
        EXPECT_EQ(msg.wParam, e.wparam);
        EXPECT_EQ(msg.lParam, e.lparam);
    }
    DestroyWindow(window);
}

}  // namespace
