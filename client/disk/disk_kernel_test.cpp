// The disk object against the in-process driver: where the disk information
// goes before the first partition, which sectors it never takes, and
// conversion in chunks reported to the sink.

#include "disk/disk.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/disk_machine_fixture.h"
#include "support/host_double.h"
#include "vaultrix/chain_records.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

using Sector = std::array<std::uint8_t, 512>;

// Collects the chunk messages and answers 0, which lets the conversion go on. Each message is
// copied, because crypt_sectors updates and sends one and the same object for the whole run.
struct ChunkSink : VXLX_progress_sink {
    std::vector<VXLX_crypt_chunk> chunks;
    DWORD notify(DWORD message, const void* data, DWORD size) override {
        if (message == VXLX_MSG_CRYPT_CHUNK && size == sizeof(VXLX_crypt_chunk))
            chunks.push_back(*static_cast<const VXLX_crypt_chunk*>(data));
        return 0;
    }
};

// Writes a registry value whose name is the sector number as text. Call it before the search that
// should honour it. A failed assertion returns from this helper only, not from the test.
void exclude_by_setting(const char16_t* sector) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              u"Software\\Vaultrix International\\Vaultrix\\DiskManager\\"
                              u"ExcludedSectors",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, sector, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                             sizeof one),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class Disk : public DiskMachineFixture {
protected:
    HostDouble host_;
};

TEST_F(Disk, InfoSectorsTakeTheFreeSectorsBeforeThePartition) {
    VXLX_disk disk(host_, 1, device());
    // Room for a single information sector; the remaining free sectors go to the power-fail list.
    std::array<std::uint64_t, 1> info{};
    std::array<std::uint64_t, VXDRV_MAX_INFO_SECTORS> power_fail{};
    DWORD info_count = 0;
    const DWORD power_fail_count = disk.find_info_sectors(info, info_count, power_fail);
    ASSERT_EQ(info_count, 1u);
    EXPECT_EQ(info[0], 1u);
    // The partition starts at 63, so the search ends at 62. Sectors 0 and 6 are missing from both
    // lists, which leaves 4 + 56 = 60 power-fail sectors.
    std::vector<std::uint64_t> expected{2, 3, 4, 5};
    for (std::uint64_t s = 7; s <= 62; ++s) expected.push_back(s);
    EXPECT_EQ(std::vector<std::uint64_t>(power_fail.begin(), power_fail.begin() + power_fail_count),
              expected);

    disk.create_disk_info(7, 9, 0x1234, 1);
    EXPECT_TRUE(disk.has_disk_info());
    for (std::uint64_t s = 1; s < 63; ++s) {
        SCOPED_TRACE(s);
        const Sector raw = raw_sector(1, s);
        // Anything but a bad magic counts as chained, so this shows where chain sectors were
        // written, not that their contents verify. Sector 1 is checked as disk information, the
        // others as power-fail sectors.
        const bool chained = chain_verify_sector(raw, s == 1 ? CHAIN_DISK_INFO : CHAIN_POWER_FAIL,
                                                 0) != VXLX_CHAIN_BAD_MAGIC;
        EXPECT_EQ(chained, s != 6) << "chain sectors only where chosen";
    }
}

TEST_F(Disk, SectorsInUseOrExcludedAreNeverChosen) {
    // One non-zero byte is enough to mark a sector as in use, whether near its start or, as in the
    // next one, at offset 100.
    Sector counter{};
    counter[3] = 1;
    Sector byte_100{};
    byte_100[100] = 0xAB;
    Sector sealed{};
    sealed[0] = 0x77;
    // A sector with a valid chain trailer may be taken again, although it is not empty.
    chain_set_trailer(sealed, CHAIN_POWER_FAIL, 0, ' ', 1, 0, 0);
    // Keeps the trailer but changes a byte it was made for, so the sector no longer verifies and
    // must be left alone.
    Sector broken = sealed;
    broken[0] = 0x78;
    const std::pair<std::uint64_t, Sector> bytes[] = {
        {2, counter}, {3, byte_100}, {4, sealed}, {5, broken}};
    attach_disk(2, 63, bytes);
    exclude_by_setting(u"9");
    VXLX_disk disk(host_, 2, device());
    std::array<std::uint64_t, 128> spare{};
    const DWORD n = disk.find_spare_sectors(spare);
    const std::vector<std::uint64_t> found(spare.begin(), spare.begin() + n);
    // Of sectors 1 to 62, 2, 3 and 5 hold foreign data, 6 is not offered and 9 is excluded by the
    // setting; 4 stays because its trailer is valid.
    std::vector<std::uint64_t> expected{1, 4, 7, 8};
    for (std::uint64_t s = 10; s <= 62; ++s) expected.push_back(s);
    EXPECT_EQ(found, expected);
}

TEST_F(Disk, NineSpareSectorsAreTheLeastThatHoldTheInformation) {
    // The second argument is the partition's first sector, so each step adds one free sector
    // before it. Nine are needed: one for the information and eight for power-fail data.
    attach_disk(2, 10);  // 1-5, 7-9: eight
    attach_disk(3, 11);  // nine
    VXLX_disk eight(host_, 2, device()), nine(host_, 3, device());
    EXPECT_FALSE(eight.can_hold_disk_info());
    EXPECT_TRUE(nine.can_hold_disk_info());
    nine.create_disk_info(1, 2, 3, 1);
    EXPECT_TRUE(nine.has_disk_info());
    try {
        eight.create_disk_info(1, 2, 3, 1);
        // Reached only if nothing was thrown; without it a silent success would pass.
        ADD_FAILURE() << "created without power-fail sectors";
    } catch (const VXLX_error& e) {
        EXPECT_EQ(e.code(), VXDRV_STATUS_SECTOR_LIST);
    }
}

TEST_F(Disk, ConversionRunsInChunksAndRecordsTheKey) {
    VXLX_disk disk(host_, 1, device());
    std::vector<std::uint64_t> sectors;
    // Nine sectors without sector 6, which 60 replaces.
    for (std::uint64_t s = 1; s <= 9; ++s) sectors.push_back(s == 6 ? 60 : s);
    const DWORD ids[4] = {9, 7, 0x1234, 1};
    disk.create_disk_info_in(ids, sectors);  // 8 power-fail sectors: limit 960
    // Zero until the first conversion records a key.
    EXPECT_EQ(disk.get_key_check(), 0u);

    Sector plain{};
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = std::uint8_t(i * 7);
    // Sector 5000 falls into the second case below, which covers 1015 to 6014.
    disk.write_sectors(5000, 1, plain.data());
    struct Case { std::uint64_t count; DWORD chunk; std::size_t chunks; };
    // The last run is held to the limit of 960: 104 full chunks make 99840 sectors, and a 105th
    // takes the remaining 160.
    const Case cases[] = {{15, 1, 15}, {5000, 500, 10}, {100000, 960, 105}};
    std::uint64_t first = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        ChunkSink sink;
        ASSERT_EQ(disk.crypt_sectors(1, first, c.count, &sink), 0u);
        ASSERT_EQ(sink.chunks.size(), c.chunks);
        const DWORD chunk = sink.chunks.front().chunk_sectors;  // packed: copied out
        // The sum over the whole run, not the size of the last chunk.
        const std::uint64_t done = sink.chunks.back().run_sectors_done;
        EXPECT_EQ(chunk, c.chunk);
        EXPECT_EQ(done, c.count);
        // Each run begins where the previous one ended, so the encrypted area grows without gaps
        // from 1000 to 106014.
        first += c.count;
    }
    // crypt_sectors stores the driver's key check before the first chunk if the disk has no crypt
    // state yet.
    EXPECT_EQ(disk.get_key_check(), disk.get_driver_key_check());
    EXPECT_NE(disk.get_key_check(), 0u);
    EXPECT_NE(raw_sector(1, 5000), plain) << "encrypted on the disk";
    // Decrypts exactly the second case's run, from the middle of the encrypted area.
    ASSERT_EQ(disk.crypt_sectors(0, 1015, 5000, nullptr), 0u);
    EXPECT_EQ(raw_sector(1, 5000), plain) << "decrypted back";
}

}  // namespace

namespace {

TEST_F(Disk, UnreadableSectorEndsTheConversionWithNothingRecorded) {
    VXLX_disk disk(host_, 1, device());
    const DWORD ids[4] = {9, 7, 0x1234, 1};
    const std::uint64_t sectors[] = {1, 2, 3, 4, 5, 7, 8, 9, 10};
    disk.create_disk_info_in(ids, sectors);
    // Fifteen sectors are converted one at a time, so this is the fourth chunk and three succeed
    // before it.
    bus().disk(1)->faults().add_bad_sector(2003);
    ChunkSink sink;
    try {
        disk.crypt_sectors(1, 2000, 15, &sink);
        ADD_FAILURE() << "a bad sector converted";
    } catch (const VXLX_error& e) {
        EXPECT_EQ(e.code(), 0xE0020007u);
    }
    // The failing chunk throws before its message is sent, so the sink hears only of finished
    // ones.
    EXPECT_EQ(sink.chunks.size(), 3u) << "sectors 2000-2002 went one by one";
    // The driver's record must cover exactly sectors 2000 to 2002: the work done before the error
    // stays, and the failed chunk adds nothing. It is checked again after the direct call below.
    const auto expect_runs_unchanged = [&] {
        VXDRV_disk_state state;
        disk.driver().get_disk_state(1, state);
        ASSERT_EQ(state.count, 1u);
        EXPECT_EQ(state.runs[0].first, 2000u);
        EXPECT_EQ(state.runs[0].count, 3u);
    };
    expect_runs_unchanged();

    // The step itself names the sectors that failed, on its error too.
    bus().disk(1)->faults().add_bad_sector(2010);
    std::array<std::uint8_t, 4> bitmap;
    // A fill that is neither clear nor fully set shows which bytes the driver wrote.
    bitmap.fill(0x5A);
    try {
        // Calls the driver directly, since crypt_chunk keeps its bitmap to itself and only traces
        // the failed sectors.
        disk.driver().crypt_sector_run(1, 1, 0, 2003, 16, bitmap);
        ADD_FAILURE() << "a run over bad sectors converted";
    } catch (const VXLX_error& e) {
        EXPECT_EQ(e.code(), 0xE0020007u);
    }
    // Bit i stands for sector 2003 + i, so bits 0 and 7 give 0x81. Sixteen sectors need two bytes,
    // and the last two keep the fill.
    EXPECT_EQ(bitmap, (std::array<std::uint8_t, 4>{0x81, 0x00, 0x5A, 0x5A}))
        << "sectors 2003 and 2010 marked, two bytes handed out";
    expect_runs_unchanged();
}

}  // namespace

namespace {

TEST_F(Disk, RecreationKeepsTheHeaderAndDropsTheRest) {
    VXLX_disk disk(host_, 1, device());
    EXPECT_EQ(disk.get_info_sector_runs({}), 0u) << "no disk information yet";
    disk.create_disk_info(7, 9, 0x1234, 1);
    std::array<std::uint8_t, 16> before{}, after{};
    disk.get_info_header(before);
    // The key check and the map location are set only so that the second creation has something to
    // drop.
    disk.set_key_check(0x55);
    disk.set_vxfs_map_location(900, 3);
    // All three identifiers differ from the first creation, so the values read back below can only
    // come from this one.
    disk.create_disk_info(17, 19, 0x4321, 1);
    disk.get_info_header(after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(disk.get_key_check(), 0u);
    DWORD count = 1;
    EXPECT_EQ(disk.get_vxfs_map_location(count), 0u);
    EXPECT_EQ(disk.get_database_id(), 17u);
    EXPECT_EQ(disk.get_machine_id(), 19u);
    EXPECT_EQ(disk.get_algorithm_id(), 0x4321u);
    EXPECT_TRUE(disk.uses_current_key());

    std::array<VXDRV_sector_run, 8> runs{};
    // Sector 1 is a run of its own although 2 follows directly, because it holds the information.
    // The power-fail sectors form two runs, 2 to 5 and 7 to 62, split at sector 6.
    ASSERT_EQ(disk.get_info_sector_runs(runs), 3u);
    const std::uint64_t firsts[3] = {runs[0].first, runs[1].first, runs[2].first};
    const DWORD counts[3] = {runs[0].count, runs[1].count, runs[2].count};
    EXPECT_EQ(std::vector<std::uint64_t>(firsts, firsts + 3), (std::vector<std::uint64_t>{1, 2, 7}));
    EXPECT_EQ(std::vector<DWORD>(counts, counts + 3), (std::vector<DWORD>{1, 4, 56}));
    EXPECT_EQ(disk.get_first_info_sector(), 1u);
}

}  // namespace

namespace {

TEST_F(Disk, BootDiskNeedsASupportedBusAndWhenAskedTheSystemDrive) {
    attach_disk(2, 63, {}, BusTypeUsb);
    VXLX_disk system(host_, 0, device()), other(host_, 1, device()), usb(host_, 2, device());
    // The setting defaults to "No", so no letter is required and an active partition on a
    // supported bus is enough.
    EXPECT_TRUE(system.is_boot_disk());
    EXPECT_TRUE(other.is_boot_disk()) << "any active partition counts unless asked";
    EXPECT_FALSE(usb.is_boot_disk()) << "the only active partition is on USB";

    // Upper case on purpose: the setting is compared without regard to case. From here the disk
    // must also hold a partition with the system drive's letter.
    host_.set_setting(u"Disk", u"SystemDriveIsBootDisk", u"YES");
    EXPECT_TRUE(system.is_boot_disk());
    EXPECT_FALSE(other.is_boot_disk()) << "SystemDrive is on disk 0";
    // The setting is still "YES", but the pre-boot flag is tested before it is read, so no letter
    // is required.
    host_.set_flags(VXLX_HOST_PREBOOT);
    EXPECT_TRUE(other.is_boot_disk()) << "no system drive before boot";
}

}  // namespace

namespace {

// A write sent through the filter that the disk below holds while a gate is shut.
struct HeldWrite {
    KEVENT done{};
    IO_STATUS_BLOCK io{};
    // What the driver returned on sending. While it is pending, the request still refers to this
    // object's event, status block and data, so the object must outlive it.
    NTSTATUS sent = STATUS_SUCCESS;
    Sector data{};
    void send(PDEVICE_OBJECT device, std::uint64_t sector) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        LARGE_INTEGER at;
        // The request takes a byte offset: sector 3005 is 1538560.
        at.QuadPart = LONG64(sector * 512);
        // The I/O manager frees this kind of request on completion, so nothing here does.
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, device, data.data(), 512, &at,
                                                &done, &io);
        ASSERT_NE(irp, nullptr);
        sent = IoCallDriver(device, irp);
    }
    // The status block is read only after the event, when it has been filled in. With the gate
    // still shut a pending write would block here for good, so release the gate first.
    NTSTATUS wait() {
        if (sent != STATUS_PENDING) return sent;
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return io.Status;
    }
};

// Records like its base, but answers a chunk of no sectors, the sign of a busy one, with a chosen
// value. Reading the last chunk relies on the base having just stored one, which holds for chunk
// messages only.
struct AnsweringSink : ChunkSink {
    DWORD answer_on_empty = 0;
    DWORD notify(DWORD message, const void* data, DWORD size) override {
        ChunkSink::notify(message, data, size);
        const DWORD chunk = chunks.back().chunk_sectors;
        return chunk == 0 ? answer_on_empty : 0;
    }
};

TEST_F(Disk, BusyChunkIsRetriedWhileTheSinkAllows) {
    VXLX_disk disk(host_, 1, device());
    const DWORD ids[4] = {9, 7, 0x1234, 1};
    const std::uint64_t sectors[] = {1, 2, 3, 4, 5, 7, 8, 9, 10};
    disk.create_disk_info_in(ids, sectors);
    machine::SimDisk& sim = *bus().disk(1);
    // Holds only a write that begins exactly at 3005, so the conversion of the sectors before it
    // is not stopped.
    const int gate = sim.faults().add_gate([](const machine::DiskRequest& r) {
        return r.op == machine::DiskOp::write && r.first == 3005;
    });
    HeldWrite write;
    // Sent through the filter, so the driver knows of the unfinished write and reports that sector
    // as busy.
    write.send(filter(1)->self, 3005);
    ASSERT_EQ(write.sent, STATUS_PENDING);

    AnsweringSink stopping;
    stopping.answer_on_empty = 0xE0000000;
    std::vector<DWORD> waits;
    disk.set_sleeper([&](DWORD ms) { waits.push_back(ms); });
    // The run starts on the busy sector. After one wait the sink's non-zero answer ends the
    // conversion and is returned unchanged, with no sector converted.
    EXPECT_EQ(disk.crypt_sectors(1, 3005, 15, &stopping), 0xE0000000u);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_LT(waits[0], 1000u);
    ASSERT_EQ(stopping.chunks.size(), 1u);

    AnsweringSink patient;
    // waits already holds one entry from the stopped run, so the third entry is this run's second
    // wait. The write is completed inside the sleeper, so the next attempt finds the sector free.
    disk.set_sleeper([&](DWORD ms) {
        waits.push_back(ms);
        if (waits.size() == 3) {
            sim.release_gate(gate);
            EXPECT_EQ(write.wait(), STATUS_SUCCESS);
        }
    });
    ASSERT_EQ(disk.crypt_sectors(1, 3000, 15, &patient), 0u);
    EXPECT_EQ(waits.size(), 3u);
    // One message for each of the 15 converted sectors and two for the busy answers.
    ASSERT_EQ(patient.chunks.size(), 15u + 2);
    // Sectors 3000-3004 went through; 3005 was busy twice.
    const DWORD busy_chunk = patient.chunks[5].chunk_sectors;
    // Entries 0 to 4 are sectors 3000 to 3004, so entry 5 is the first busy message. It repeats
    // the sum reached so far, without the waiting sector.
    const std::uint64_t done_when_busy = patient.chunks[5].run_sectors_done;
    const std::uint64_t done = patient.chunks.back().run_sectors_done;
    EXPECT_EQ(busy_chunk, 0u) << "the sink hears of the busy chunk";
    EXPECT_EQ(done_when_busy, 5u);
    EXPECT_EQ(done, 15u);
}

}  // namespace

namespace {

TEST_F(Disk, FileMappingRefusesWhatItCannotPlace) {
    VXLX_disk disk(host_, 1, device());
    std::array<std::uint64_t, 8> list{};
    struct Case { const char* name; const char16_t* path; };
    // Each case stops at a different step: no drive root, no partition of this disk with that
    // letter, and a file that cannot be opened.
    const Case cases[] = {{"no drive", u"file.bin"}, {"drive on another disk", u"C:\\file.bin"},
                          {"missing file on this disk", u"F:\\file.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(disk.map_file_sectors(c.path, list), 0u);
        EXPECT_EQ(disk.map_file_sectors(c.path, {}), 0u);
    }
    // All three return before a reply is requested, so the list keeps its zeros.
    EXPECT_EQ(list, (std::array<std::uint64_t, 8>{})) << "nothing stored";
    EXPECT_FALSE(disk.is_ntfs(u"file.bin"));
}

}  // namespace

namespace {

TEST_F(Disk, SixtyFourPowerFailSectorsRaiseTheChunkLimit) {
    // The partition starts at 2048, leaving room for the 65 sectors used below, more than fit
    // before a partition at 63.
    attach_disk(2, 2048);
    VXLX_disk disk(host_, 2, device());
    const DWORD ids[4] = {9, 7, 0x1234, 1};
    // One sector takes the information and leaves none for power-fail data.
    const std::uint64_t one[] = {1};
    try {
        disk.create_disk_info_in(ids, one);
        ADD_FAILURE() << "created without a power-fail sector";
    } catch (const VXLX_error& e) {
        EXPECT_EQ(e.code(), 0xE002000Bu);
    }
    // The refused creation must leave nothing behind that counts as disk information.
    EXPECT_FALSE(disk.has_disk_info());

    std::vector<std::uint64_t> sectors;
    for (std::uint64_t s = 1; s <= 65; ++s) sectors.push_back(s);
    disk.create_disk_info_in(ids, sectors);  // 1 info + 64 power-fail: limit 7680
    std::array<VXDRV_sector_run, 4> runs{};
    // The list is taken as given, sector 6 included, so the power-fail sectors form one run from 2
    // to 65.
    ASSERT_EQ(disk.get_info_sector_runs(runs), 2u);
    const DWORD power_fail = runs[1].count;
    EXPECT_EQ(power_fail, 64u);
    ChunkSink sink;
    ASSERT_EQ(disk.crypt_sectors(1, 10000, 100000, &sink), 0u);
    // Thirteen full chunks make 99840 sectors, and the fourteenth takes the last 160.
    ASSERT_EQ(sink.chunks.size(), 14u);
    const DWORD chunk = sink.chunks.front().chunk_sectors, last = sink.chunks.back().chunk_sectors;
    EXPECT_EQ(chunk, 7680u);
    EXPECT_EQ(last, 100000u - 13 * 7680);
}

}  // namespace
