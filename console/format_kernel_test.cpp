// Recovery media formatted through the worker on the in-process kernel: a
// USB disk G: (disk 2) whose volume the FAT32 formatter or the system
// formatter rewrites, checked by the system's own FAT tools, and the faults
// that end a format with its code and nothing reported done.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "fat_tools.h"
#include "format_codes.h"
#include "format_worker.h"
#include "support/disk_machine_fixture.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/volumes.h"

namespace {

constexpr ULONG kUsbDisk = 2;  // letter G:
constexpr char kLetter = 'G';
// The partition's first sector on the disk. Raw reads count from the start of the disk, so sector
// n of the volume is read at kFirst + n.
constexpr std::uint64_t kFirst = 63;

// Every report in order, as "started", "10", ..., "done" or "error:<code>".
// A report may be held at one percentage until the test lets it go.
class RecordingFormatSink final : public VXLX_format_progress_sink {
public:
    // Runs on the worker's thread. At the chosen percentage it parks that thread inside the
    // report, which stops the format there; the wait gives up the mutex, so the test can still
    // look at the state and call release().
    void progress(DWORD percent) override {
        std::unique_lock lock(mutex_);
        reports_.push_back(std::to_string(percent));
        if (percent == hold_at_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        }
    }
    void error(DWORD code) override { last("error:" + std::to_string(code)); }
    void started() override {
        std::lock_guard lock(mutex_);
        reports_.push_back("started");
    }
    void done() override { last("done"); }

    // Written without the mutex, so it has to be called before the worker starts.
    void hold_at(DWORD percent) { hold_at_ = percent; }
    // Returns once the worker is parked in progress(), from which point the format is known to be
    // running.
    void wait_until_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Blocks until an error or done has been reported, then returns a copy of the reports. The end
    // flag is not cleared, so each sink serves a single format.
    std::vector<std::string> wait_for_end() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_; });
        return reports_;
    }

private:
    // The report and the end flag are set under one lock, so a woken waiter sees the last report
    // in the list.
    void last(const std::string& report) {
        std::lock_guard lock(mutex_);
        reports_.push_back(report);
        ended_ = true;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> reports_;
    // No percentage has this value, so nothing is held unless a test asks for it.
    DWORD hold_at_ = ~DWORD(0);
    bool held_ = false;
    bool ended_ = false;
};

// A fixed clock makes the volume id predictable: the test computes it from the same time and
// compares it with the boot sector.
SYSTEMTIME fixed_time() {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 12;
    t.wDay = 15;
    t.wHour = 0;
    t.wMinute = 42;
    t.wSecond = 7;
    t.wMilliseconds = 390;
    return t;
}

// Little-endian: the bytes F8 FF FF 0F give 0x0FFFFFF8. The last byte is widened to unsigned
// before its shift, since shifting it as an int could reach the sign bit.
std::uint32_t u32_at(const std::array<std::uint8_t, 512>& s, std::size_t at) {
    return s[at] | s[at + 1] << 8 | s[at + 2] << 16 | std::uint32_t(s[at + 3]) << 24;
}
std::uint16_t u16_at(const std::array<std::uint8_t, 512>& s, std::size_t at) {
    return std::uint16_t(s[at] | s[at + 1] << 8);
}
std::string text_at(const std::array<std::uint8_t, 512>& s, std::size_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(s.data() + at), n);
}

class console_format_kernel : public DiskMachineFixture {
protected:
    // The USB medium of `sectors` with its partition at sector 63.
    void attach_medium(std::uint64_t sectors = 64 * 2048) {
        attach_disk(kUsbDisk, kFirst, {}, BusTypeUsb, sectors);
        // The partition leaves out the 63 sectors before it and 2048 at the end of the disk. For
        // the default medium this is 131072 - 63 - 2048 = 128961 sectors, the total that the boot
        // sector must state.
        partition_sectors_ = sectors - kFirst - 2048;
    }
    std::array<std::uint8_t, 512> sector(std::uint64_t n) { return raw_sector(kUsbDisk, n); }
    machine::DiskFaults& faults() { return bus().disk(kUsbDisk)->faults(); }

    std::vector<std::string> format(VXLX_format_worker& worker, RecordingFormatSink& sink) {
        EXPECT_EQ(worker.start(kLetter, sink), 0u);
        return sink.wait_for_end();
    }
    test_support::FsckResult fsck() {
        return test_support::fsck_fat(disk_image(kUsbDisk), kFirst, partition_sectors_);
    }
    // Hashes the whole disk image, so equal values before and after a format mean that no byte of
    // the medium changed. The file is opened at its end to learn its size, then rewound for the
    // read.
    std::string image_hash() {
        std::ifstream in(disk_image(kUsbDisk), std::ios::binary | std::ios::ate);
        std::vector<char> bytes(std::size_t(in.tellg()));
        in.seekg(0);
        in.read(bytes.data(), std::streamsize(bytes.size()));
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
        return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
    }

    std::uint64_t partition_sectors_ = 0;
};

TEST_F(console_format_kernel, SixtyFourMebibytesBecomeFat32WithEveryReportInOrder) {
    attach_medium();
    VXLX_format_worker worker(fixed_time);
    RecordingFormatSink sink;
    EXPECT_EQ(format(worker, sink), (std::vector<std::string>{"started", "10", "20", "30", "40",
                                                              "60", "75", "90", "100", "done"}));
    // Checked right after the last report, so the worker has to count as free by the time that
    // report is out.
    EXPECT_FALSE(worker.in_progress());

    // Worked out again from the partition's length in bytes, so the sizes on the disk are compared
    // with the formatter's own layout and not with fixed numbers.
    const VXLX_fat_layout layout = VXLX_fat_formatter::layout(partition_sectors_ * 512);
    const auto boot = sector(kFirst);
    // The fields checked first are one sector per cluster, 32 reserved sectors, two FATs and a
    // root directory starting at cluster 2.
    EXPECT_EQ(boot[13], 1);
    EXPECT_EQ(u16_at(boot, 14), 32);
    EXPECT_EQ(boot[16], 2);
    EXPECT_EQ(u32_at(boot, 44), 2u);
    EXPECT_EQ(text_at(boot, 71, 11), "NO NAME    ");
    EXPECT_EQ(text_at(boot, 82, 8), "FAT32   ");
    EXPECT_EQ(u16_at(boot, 24), 63);   // sectors per track, from the disk
    EXPECT_EQ(u16_at(boot, 26), 255);  // heads
    // The partition's place on the disk, although the formatter writes to the volume from sector
    // 0.
    EXPECT_EQ(u32_at(boot, 28), kFirst);
    EXPECT_EQ(u32_at(boot, 32), partition_sectors_);
    EXPECT_EQ(u32_at(boot, 36), layout.fat_sectors);
    EXPECT_EQ(u32_at(boot, 67), fat_volume_id(fixed_time()));
    const auto fsinfo = sector(kFirst + 1);
    // The root directory takes one cluster, so one fewer than all are free. It sits in cluster 2,
    // so the search for a free one starts at 3.
    EXPECT_EQ(u32_at(fsinfo, 488), layout.clusters - 1);
    EXPECT_EQ(u32_at(fsinfo, 492), 3u);
    // The boot sector and the information sector each have a copy six sectors further on.
    EXPECT_EQ(sector(kFirst + 6), boot);
    EXPECT_EQ(sector(kFirst + 7), fsinfo);
    // The first FAT follows the 32 reserved sectors and the second follows the first directly. In
    // both, the first two entries are reserved, the third ends the root directory's chain and the
    // fourth is still free.
    for (std::uint64_t fat : {kFirst + 32, kFirst + 32 + layout.fat_sectors}) {
        const auto entries = sector(fat);
        EXPECT_EQ(u32_at(entries, 0), 0x0FFFFFF8u);
        EXPECT_EQ(u32_at(entries, 4), 0x0FFFFFFFu);
        EXPECT_EQ(u32_at(entries, 8), 0x0FFFFFFFu);
        EXPECT_EQ(u32_at(entries, 12), 0u);
    }
    // The type byte of the first entry in the disk's partition table, which starts at byte 446.
    EXPECT_EQ(sector(0)[446 + 4], 0x0C);

    const test_support::FsckResult check = fsck();
    EXPECT_EQ(check.status, 0) << check.output;
    bool ok = false;
    const std::string info = test_support::minfo(disk_image(kUsbDisk), kFirst, ok);
    EXPECT_TRUE(ok) << info;
    EXPECT_NE(info.find("FAT32"), std::string::npos) << info;

    // The volume mounts afresh as what was written.
    WCHAR file_system[16] = {};
    ASSERT_TRUE(GetVolumeInformationW(u"G:\\", nullptr, 0, nullptr, nullptr, nullptr, file_system,
                                      16));
    EXPECT_EQ(std::u16string(file_system), u"FAT32");
    ULARGE_INTEGER free_bytes{}, total{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"G:\\", &free_bytes, &total, nullptr));
    // The free space seen through the mounted volume must agree with the information sector: one
    // cluster used, 512 bytes in each.
    EXPECT_EQ(free_bytes.QuadPart, (std::uint64_t(layout.clusters) - 1) * 512);
}

// Media whose file system totals 20 MiB or less, and those above it still
// too small for a sound FAT32 volume, go to the system formatter.
TEST_F(console_format_kernel, SmallMediaGetTheSystemFormatter) {
    struct Case { const char* name; std::uint64_t disk_sectors; bool tried_fat32; };
    // The partition is 2111 sectors smaller than the disk: 24 MiB leaves 47041 sectors and 32.5
    // MiB leaves 64449, both under 65,536. The last case leaves exactly 66,000, enough sectors,
    // but the reserved area and two FATs take over a thousand of them, so fewer than 65,525
    // clusters remain.
    const Case cases[] = {
        {"16 MiB", 16 * 2048, false},
        {"24 MiB: fewer than 65,536 sectors", 24 * 2048, true},
        {"32.5 MiB: still fewer than 65,536 sectors", 65 * 1024, true},
        {"66,000 sectors: fewer than 65,525 clusters", 66000 + kFirst + 2048, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attach_medium(c.disk_sectors);
        VXLX_format_worker worker;
        RecordingFormatSink sink;
        const std::vector<std::string> reports = format(worker, sink);
        // Fatal, because the checks below read the reports at positions 1 and 2.
        ASSERT_GE(reports.size(), 3u);
        EXPECT_EQ(reports.front(), "started");
        // A refused FAT32 attempt has already reported 10 before it gives up, and the system
        // formatter then starts over at 0. A medium that goes straight to the system formatter
        // does not show this pair.
        EXPECT_EQ(reports[1] == "10" && reports[2] == "0", c.tried_fat32);
        EXPECT_EQ(reports.back(), "done");
        EXPECT_EQ(std::count(reports.begin(), reports.end(), "done"), 1);
        EXPECT_EQ(reports[reports.size() - 2], "100");

        const auto boot = sector(kFirst);
        std::string label = text_at(boot, 43, 11);
        // The label is compared in upper case, so its spelling on the disk does not matter.
        for (char& ch : label) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(label, "RECOVERY   ");
        EXPECT_EQ(u32_at(boot, 28), kFirst);
        EXPECT_EQ(sector(0)[446 + 4], 0x0C) << "the partition type stays";
        const test_support::FsckResult check = fsck();
        EXPECT_EQ(check.status, 0) << check.output;
        // Mounted afresh as what was written.
        WCHAR file_system[16] = {};
        ASSERT_TRUE(GetVolumeInformationW(u"G:\\", nullptr, 0, nullptr, nullptr, nullptr,
                                          file_system, 16));
        EXPECT_EQ(std::u16string(file_system), u"FAT");
        // The disk goes away so that the next pass can attach one of another size under the same
        // number.
        ASSERT_EQ(bus().remove_disk(kUsbDisk, machine::Removal::orderly), STATUS_SUCCESS);
    }
}

// Each fault ends the format with its code, never with done, and the volume
// is usable again afterwards (the budget's power loss aside).
TEST_F(console_format_kernel, FaultsEndTheFormatWithTheirCode) {
    struct Case { const char* name; DWORD code; bool unchanged; };
    // The first two faults strike before the first write, so the medium must stay as it was. The
    // third lets four sector writes through and has therefore changed it.
    const Case cases[] = {
        {"a file open on the drive", VXLX_FORMAT_LOCK_FAILED, true},
        {"the geometry cannot be read", VXLX_FORMAT_GEOMETRY_FAILED, true},
        {"the fifth sector write fails", VXLX_FORMAT_WRITE_FAILED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attach_medium();
        HANDLE open_file = INVALID_HANDLE_VALUE;
        // The expected code also selects the fault to set up, so a new case needs its own branch
        // here or it gets the write budget.
        if (c.code == VXLX_FORMAT_LOCK_FAILED) {
            open_file = CreateFileW(u"G:\\notes.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(open_file, INVALID_HANDLE_VALUE) << GetLastError();
        } else if (c.code == VXLX_FORMAT_GEOMETRY_FAILED) {
            faults().fail_control_code(IOCTL_DISK_GET_DRIVE_GEOMETRY, STATUS_IO_TIMEOUT);
        } else {
            faults().set_write_budget(4);
        }
        // Taken after the fault is set up, because creating the open file changes the medium by
        // itself.
        const std::string before = image_hash();
        VXLX_format_worker worker;
        RecordingFormatSink sink;
        const std::vector<std::string> reports = format(worker, sink);
        EXPECT_EQ(reports.back(), "error:" + std::to_string(c.code));
        EXPECT_EQ(std::count(reports.begin(), reports.end(), "done"), 0);
        if (c.unchanged) {
            EXPECT_EQ(image_hash(), before);
        }
        // The file has to be closed before the exclusive open below, which it would otherwise make
        // fail.
        if (open_file != INVALID_HANDLE_VALUE) CloseHandle(open_file);
        // Status 0 takes the injected failure away again. Both faults are cleared whichever case
        // ran, before the drive is opened and removed.
        faults().fail_control_code(IOCTL_DISK_GET_DRIVE_GEOMETRY, 0);
        faults().clear_write_budget();
        if (c.unchanged) {
            // Unlocked and closed: the drive opens exclusively again.
            const HANDLE volume = CreateFileW(u"\\\\.\\G:", GENERIC_READ | GENERIC_WRITE, 0,
                                              nullptr, OPEN_EXISTING, 0, nullptr);
            // Share mode 0 makes this open fail if the worker had left its own handle on the
            // volume.
            EXPECT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
            CloseHandle(volume);
        }
        ASSERT_EQ(bus().remove_disk(kUsbDisk, machine::Removal::orderly), STATUS_SUCCESS);
    }
}

TEST_F(console_format_kernel, LetterWithoutVolumeFailsWithItsSystemCode) {
    ULARGE_INTEGER total{};
    ASSERT_FALSE(GetDiskFreeSpaceExW(u"Q:\\", nullptr, &total, nullptr));
    // Read straight after the failing call, before another call can replace it. The expected code
    // thus comes from the system and not from a constant in the test.
    const DWORD expected = GetLastError();
    ASSERT_NE(expected, 0u);
    VXLX_format_worker worker;
    RecordingFormatSink sink;
    // The start itself succeeds: the missing volume is found while the format runs and arrives
    // through the sink, with no progress in between.
    EXPECT_EQ(worker.start('Q', sink), 0u);
    EXPECT_EQ(sink.wait_for_end(),
              (std::vector<std::string>{"started", "error:" + std::to_string(expected)}));
}

// One format runs in the process at a time; a second start is refused and
// the running one still reports everything to its own sink.
TEST_F(console_format_kernel, SecondStartWhileRunningIsRefused) {
    attach_medium();
    VXLX_format_worker first;
    RecordingFormatSink first_sink;
    // 40 falls inside the FAT32 write, with the volume locked and the rest of the work still to
    // come.
    first_sink.hold_at(40);
    ASSERT_EQ(first.start(kLetter, first_sink), 0u);
    first_sink.wait_until_held();
    EXPECT_TRUE(first.in_progress());

    VXLX_format_worker second;
    RecordingFormatSink second_sink;
    // Tried with another worker and then with the busy one itself, since the limit holds for the
    // process and not for each object.
    EXPECT_EQ(second.start(kLetter, second_sink), VXLX_FORMAT_NOT_STARTED);
    EXPECT_EQ(first.start(kLetter, second_sink), VXLX_FORMAT_NOT_STARTED);
    EXPECT_FALSE(second.in_progress());

    // Released before the wait, because the parked worker cannot reach its last report until then.
    // The full list shows that the refused starts did not disturb it.
    first_sink.release();
    EXPECT_EQ(first_sink.wait_for_end(),
              (std::vector<std::string>{"started", "10", "20", "30", "40", "60", "75", "90", "100",
                                        "done"}));
    // The worker is free again once its last report is out.
    RecordingFormatSink again;
    // Uses the worker that was refused earlier, so a refusal must leave it fit for a later start.
    EXPECT_EQ(format(second, again).back(), "done");
}

}  // namespace
