// The disk information record and its chains on a simulated disk: the
// start-up search, records refused at load, creation's list checks, a round
// trip through a fresh boot read back by an independent decoder, the
// failed-write rollback, the per-sector retry and concurrent callers.

#include "disk_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "disk_chains.h"
#include "machine/algdrv_standin.h"
#include "raw_retry.h"
#include "record_lock.h"
#include "support/chain_decoder.h"
#include "support/driver_fixture.h"
#include "utils.h"
#include "vaultrix/chain_records.h"

namespace {

using test_support::SectorBytes;
using Sectors = std::vector<ULONG64>;

// Consecutive sector numbers: range(150, 4) gives 150, 151, 152 and 153, and a count of 0 gives an
// empty list.
Sectors range(ULONG64 first, ULONG64 count) {
    Sectors out;
    for (ULONG64 i = 0; i < count; ++i) out.push_back(first + i);
    return out;
}

// The tag goes into three fields, so identities with different tags cannot compare equal;
// identity(4) has db_id 0x1004 and key_check 0xABCDEF04.
VXDRV_disk_info identity(std::uint8_t tag) {
    VXDRV_disk_info info;
    info.leading.fill(tag);
    info.alg_id = 0x12;
    info.db_id = 0x1000u + tag;
    info.machine_id = 7;
    info.key_check = 0xABCDEF00u + tag;
    return info;
}

// Compares the encoded bytes rather than the structures, so padding between the fields cannot make
// equal identities differ.
bool same(const VXDRV_disk_info& a, const VXDRV_disk_info& b) {
    std::array<std::uint8_t, VXDRV_disk_info::size> x{}, y{};
    vxproto::encode(a, x);
    vxproto::encode(b, y);
    return x == y;
}

// Gives the whole record as one comparable value, which lets a test hold a snapshot and compare it
// after a failure or a reboot.
std::array<UCHAR, VXDRV_INFO_RECORD_SIZE> encoded(const vxdrv_info_record& record) {
    std::array<UCHAR, VXDRV_INFO_RECORD_SIZE> out{};
    vxdrv_encode_info_record(record, out.data());
    return out;
}

// Rotate right by one and add over the first 128 bytes, written from the format.
std::uint32_t reference_checksum(const UCHAR* sector) {
    std::uint32_t s = 0;
    // The unsigned sum wraps at 32 bits. With first bytes 1 and 0, s becomes 1 and then
    // 0x80000000, as the low bit comes round to the top.
    for (int i = 0; i < 128; ++i) s = (s >> 1 | s << 31) + sector[i];
    return s;
}

class driver_diskstate : public DriverFixture {
protected:
    // A fatal failure here keeps the test body from running, so tests may use disk_ without
    // checking it for null.
    void SetUp() override {
        DriverFixture::SetUp();
        disk_ = filter(0);
        ASSERT_NE(disk_, nullptr);
        // Shared with the simulated disk, so the image outlives the first bus and can be attached
        // again by boot_again.
        backing_ = bus().disk(0)->spec().backing;
    }
    // The base class is taken down first, while the second bus and cipher set up on its kernel
    // still exist. Those two then go in the reverse order of their creation in boot_again.
    void TearDown() override {
        DriverFixture::TearDown();
        second_bus_.reset();
        second_cipher_.reset();
    }

    // Reads the backing store directly, past the driver and past the faults set on the simulated
    // disk; a sector marked bad can still be inspected this way.
    SectorBytes sector(ULONG64 n) {
        SectorBytes out{};
        EXPECT_EQ(backing_->read(n, std::as_writable_bytes(std::span(out))), STATUS_SUCCESS);
        return out;
    }
    // The ASSERT returns from this helper only, so after a failed write the calling test goes on
    // with a failure recorded.
    void put(ULONG64 n, const SectorBytes& bytes) {
        ASSERT_EQ(backing_->write(n, std::as_bytes(std::span(bytes))), STATUS_SUCCESS);
    }
    test_support::SectorSource source() {
        // Any status but success becomes false for the decoder. The lambda holds this, so it must
        // not outlive the fixture.
        return [this](std::uint64_t n, SectorBytes& out) {
            return backing_->read(n, std::as_writable_bytes(std::span(out))) == STATUS_SUCCESS;
        };
    }

    // Holds the record guard for the one call, as load and write_info do, so that a test can chain
    // them without keeping the guard in between.
    ULONG create(const Sectors& info, const Sectors& power_fail, std::uint8_t tag = 1) {
        vxdrv_record_guard guard(disk_);
        return vxdrv_create_disk_info(disk_, ULONG(info.size()), info.data(),
                                      ULONG(power_fail.size()), power_fail.data(), 1,
                                      identity(tag));
    }
    ULONG load() {
        vxdrv_record_guard guard(disk_);
        return vxdrv_load_disk_info(disk_);
    }
    ULONG write_info() {
        vxdrv_record_guard guard(disk_);
        return vxdrv_write_disk_info(disk_);
    }

    // The driver loaded again on a new kernel over the same disk image; its
    // filter, which has read nothing yet unless start-up loads the record.
    vxdrv_device_extension* boot_again() {
        // Comes before everything else, since kernel() and driver() below must mean the new boot.
        // From here on callers work with the returned extension; disk_ belongs to the earlier
        // boot.
        reboot();
        EXPECT_EQ(machine::AlgBackend::open("builtin:test", second_cipher_), STATUS_SUCCESS);
        EXPECT_EQ(machine::install_alg_driver(kernel(), u"00", *second_cipher_), STATUS_SUCCESS);
        EXPECT_EQ(load_driver(u"Vaultrix", DriverEntry, service_key), STATUS_SUCCESS);
        second_bus_ = std::make_unique<machine::DiskBus>(kernel());
        // Registered before the disk is attached, so that the driver's filter is in the stack when
        // the loop below looks for it.
        second_bus_->add_upper_filter(driver());
        machine::DiskSpec spec;
        // The same store as in the first boot, which carries over every sector written there.
        spec.backing = backing_;
        EXPECT_EQ(second_bus_->attach_disk(spec), STATUS_SUCCESS);
        // Climbs the device stack from the disk upwards and picks the device owned by this driver,
        // wherever in the stack it sits. Without one the result is null, which callers must check.
        for (PDEVICE_OBJECT d = second_bus_->disk(0)->device()->AttachedDevice; d;
             d = d->AttachedDevice) {
            if (d->DriverObject == driver())
                return static_cast<vxdrv_device_extension*>(d->DeviceExtension);
        }
        return nullptr;
    }

    vxdrv_device_extension* disk_ = nullptr;
    std::shared_ptr<machine::SectorStore> backing_;
    // Declared before second_bus_, so plain member destruction would also release the bus first.
    std::unique_ptr<machine::AlgBackend> second_cipher_;
    std::unique_ptr<machine::DiskBus> second_bus_;
};

// ---- the start-up search and the records it refuses -------------------------------

struct LoadCase {
    const char* name;
    // Runs on a wiped disk and leaves there the image that the load has to judge.
    std::function<void(driver_diskstate&, vxdrv_device_extension*)> setup;
    ULONG status;
    ULONG64 found_at;  // first info sector when loaded
};

class driver_diskstate_load : public driver_diskstate {
protected:
    // Sectors 1-200 zeroed and sector 0 as the layout made it.
    void wipe() {
        // The range takes in every sector the cases write besides sector 0: 7, 63, 120 and 150 to
        // 153. A chain left by one row could otherwise be found by the next.
        for (ULONG64 n = 1; n <= 200; ++n) put(n, SectorBytes{});
        put(0, mbr_);
    }
    void mark(ULONG64 info_sector) {
        // Starts from the saved sector, so only the mark and the sector number differ from the
        // layout's own sector 0.
        SectorBytes boot = mbr_;
        // The length is given because the text contains a zero byte; ten bytes go to offsets 3 to
        // 12, without the literal's own terminator.
        std::memcpy(&boot[3], "Vaultrix \0", 10);
        // Eight bytes, lowest first, at offsets 28 to 35: for sector 120, byte 28 is 0x78 and the
        // others are 0.
        for (int i = 0; i < 8; ++i) boot[28 + i] = UCHAR(info_sector >> (8 * i));
        put(0, boot);
    }
    // Must be filled from the disk before the first wipe or mark, as both write it back to sector
    // 0.
    SectorBytes mbr_{};
};

// A record at `info` (pf sectors 150-153) with one run, then `change` made
// to the in-memory record and written as it is.
void record_at(driver_diskstate& t, vxdrv_device_extension* disk, ULONG64 info,
               const std::function<void(vxdrv_info_record&)>& change = {}) {
    const Sectors i{info}, pf = range(150, 4);
    vxdrv_record_guard guard(disk);
    // A regular creation sets up both sector lists and the chains; only afterwards is the record
    // in memory altered.
    ASSERT_EQ(vxdrv_create_disk_info(disk, 1, i.data(), 4, pf.data(), 1, identity(3)), 0u);
    disk->info.state.count = 1;
    // First sector and count: the run covers sectors 4096 to 4195. The overlap row places its
    // second run at 4150, inside it.
    disk->info.state.runs[0] = {4096, 100};
    // Changed behind creation's checks, so that a record with impossible values reaches the disk
    // and the refusal has to come from the load.
    if (change) change(disk->info);
    ASSERT_EQ(vxdrv_write_disk_info(disk), 0u);
}

TEST_F(driver_diskstate_load, search_order_versions_and_unusable_records) {
    mbr_ = sector(0);
    // Captures by value, because the returned function is kept in the table and called long after
    // at has returned.
    auto at = [](ULONG64 s, std::function<void(vxdrv_info_record&)> change = {}) {
        return [s, change](driver_diskstate& t, vxdrv_device_extension* d) {
            record_at(t, d, s, change);
        };
    };
    // Two separate sector numbers let a row point the mark away from the real chain, as the row
    // with the mark past the disk does.
    auto marked = [this, at](ULONG64 mark_to, ULONG64 s) {
        return [this, at, mark_to, s](driver_diskstate& t, vxdrv_device_extension* d) {
            at(s)(t, d);
            mark(mark_to);
        };
    };
    // The limit rows sit on either side of a boundary. Four power-fail sectors of 480 bytes hold 4
    // * 480 / 4 = 480 checksums, so a step of 480 loads and one of 481 is refused. The run that
    // starts at ~0 - 5 with 10 sectors would wrap round to 4. The chain at 63 shows that the
    // search without a mark does not reach that far, while 7 is found.
    const LoadCase cases[] = {
        {"mark in sector 0 names the info sector", marked(120, 120), 0, 120},
        {"no mark, a chain at sector 7", at(7), 0, 7},
        {"a chain only at sector 63", at(63), VXDRV_STATUS_NO_DISK_INFO, 0},
        {"a mark past the disk, the search goes on", marked(disk_sectors + 10, 7), 0, 7},
        {"version 0x0105", at(7, [](auto& r) { r.version = 0x0105; }), 0, 7},
        {"version 0x0200", at(7, [](auto& r) { r.version = 0x0200; }), VXDRV_STATUS_NO_DISK_INFO, 0},
        {"31 runs", at(7, [](auto& r) { r.state.count = 31; }), VXDRV_STATUS_NO_DISK_INFO, 0},
        {"overlapping runs",
         at(7, [](auto& r) { r.state.count = 2; r.state.runs[1] = {4150, 10}; }),
         VXDRV_STATUS_NO_DISK_INFO, 0},
        {"a run ending past the sector numbers",
         at(7, [](auto& r) { r.state.runs[0] = {~0ull - 5, 10}; }), VXDRV_STATUS_NO_DISK_INFO, 0},
        {"power-fail state 3", at(7, [](auto& r) { r.power_fail_state = 3; }),
         VXDRV_STATUS_NO_DISK_INFO, 0},
        {"a step larger than the power-fail room",
         at(7, [](auto& r) { r.power_fail_state = 1; r.power_fail_first = 4096; r.power_fail_count = 481; }),
         VXDRV_STATUS_NO_DISK_INFO, 0},
        {"a step as large as the room",
         at(7, [](auto& r) { r.power_fail_state = 2; r.power_fail_first = 4096; r.power_fail_count = 480; }),
         0, 7},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        wipe();
        c.setup(*this, disk_);
        {
            // The inner block releases the guard before load() takes it for itself.
            vxdrv_record_guard guard(disk_);
            // Setup left a valid list and a run in memory; without clearing them the checks below
            // could pass on a load that did nothing.
            vxdrv_clear_disk_info(disk_, 1);
        }
        EXPECT_EQ(load(), c.status);
        if (c.status == 0) {
            EXPECT_EQ(disk_->info_sector_count, 1u);
            EXPECT_EQ(disk_->info_sectors[0], c.found_at);
            // record_at created four power-fail sectors, and after the clearing their number can
            // only have come back from the disk.
            EXPECT_EQ(disk_->power_fail_sector_count, 4u);
            EXPECT_EQ(disk_->info.state.count, 1u);
        } else {
            EXPECT_EQ(disk_->info_sector_count, 0u);
            EXPECT_EQ(disk_->power_fail_sector_count, 0u);
            EXPECT_EQ(disk_->info.state.count, 0u) << "no runs without a record";
            VXDRV_disk_info info;
            ULONG limit = 0;
            EXPECT_EQ(vxdrv_get_disk_info(disk_, &info, &limit), VXDRV_STATUS_NO_DISK_INFO);
        }
    }
}

TEST_F(driver_diskstate, read_at_reports_why_a_record_was_refused) {
    record_at(*this, disk_, 7, [](auto& r) { r.power_fail_state = 3; });
    vxdrv_record_guard guard(disk_);
    // Reading at a given sector names the reason, where the search in the test above answers
    // VXDRV_STATUS_NO_DISK_INFO for the same power-fail state.
    EXPECT_EQ(vxdrv_read_disk_info_at(disk_, 7), VXDRV_STATUS_BAD_INFO_RECORD);
    EXPECT_EQ(disk_->info_sector_count, 0u);
    EXPECT_EQ(disk_->info.state.count, 1u) << "a failed read keeps the runs";
    auto lines = kernel().trace_lines();
    // Searches all trace lines, since others may have been written before and after this one.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("unusable information record at sector 7") != std::string::npos;
    }));
}

// ---- chain checks ----------------------------------------------------------------

TEST_F(driver_diskstate, walks_refuse_broken_chains) {
    vxdrv_record_guard guard(disk_);
    // One sector more than the 64 that found has room for.
    const Sectors long_chain = range(300, 65);
    // 480 payload bytes for each of the 65 sectors, so every sector of the chain is full.
    std::vector<UCHAR> data(480 * 65, 0x5A);
    ASSERT_EQ(vxdrv_chain_io(disk_, CHAIN_DISK_INFO, 0, long_chain.data(), 65, data.data(),
                             ULONG(data.size())),
              0u);
    ULONG64 found[64];
    ULONG count = 0;
    // The walk stops when the room is used up: it reports an error, yet count says that 64 entries
    // were filled in.
    EXPECT_EQ(vxdrv_walk_chain(disk_, 300, CHAIN_DISK_INFO, found, &count, 64), 0xE002000Eu);
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(vxdrv_walk_chain(disk_, 300, CHAIN_POWER_FAIL, found, &count, 64), 0xE002000Fu);
    // Sector 301 is sound in itself but is the second of its chain, and a walk may not start
    // there.
    EXPECT_EQ(vxdrv_walk_chain(disk_, 301, CHAIN_DISK_INFO, found, &count, 64), 0xE0020010u);

    // A loop: the second sector leads back to the first.
    const Sectors pair{400, 401};
    ASSERT_EQ(vxdrv_chain_io(disk_, CHAIN_DISK_INFO, 0, pair.data(), 2, data.data(), 960), 0u);
    SectorBytes second = sector(401);
    VXLX_chain_sector view(second.data(), 512);
    // The whole trailer is set anew with both links on 400, so that the walk answers with the link
    // status 0xE0020010 and not with 0xE0020011, which the flipped bit below gives.
    chain_set_trailer(view, CHAIN_DISK_INFO, 1, ' ', 480, 400, 400);
    put(401, second);
    EXPECT_EQ(vxdrv_walk_chain(disk_, 400, CHAIN_DISK_INFO, found, &count, 64), 0xE0020010u);

    SectorBytes flipped = sector(400);
    // One payload bit is enough. The loop behind this sector is still there, but the walk fails on
    // the first sector before it gets that far.
    flipped[17] ^= 1;
    put(400, flipped);
    EXPECT_EQ(vxdrv_walk_chain(disk_, 400, CHAIN_DISK_INFO, found, &count, 64), 0xE0020011u);
    // No chain was written at 500; the status is the one an overlong chain gives too, so it alone
    // does not tell the two apart.
    EXPECT_EQ(vxdrv_walk_chain(disk_, 500, CHAIN_DISK_INFO, found, &count, 64), 0xE002000Eu);
    EXPECT_EQ(vxdrv_walk_chain(disk_, disk_sectors + 1, CHAIN_DISK_INFO, found, &count, 64),
              VXDRV_STATUS_READ_FAILED);
}

// ---- creation --------------------------------------------------------------------

TEST_F(driver_diskstate, creation_refuses_bad_lists_and_leaves_the_disk_alone) {
    // A valid record comes first, so that a refused creation has something in memory and on disk
    // that it could spoil.
    ASSERT_EQ(create({10}, range(20, 4), 9), 0u);
    const vxdrv_info_record held = disk_->info;
    std::vector<SectorBytes> before;
    // Sectors 0 to 63 take in sector 0, the held chains at 10 and 20 to 23, and the low sectors
    // named in the rows.
    for (ULONG64 n = 0; n < 64; ++n) before.push_back(sector(n));
    struct Row {
        const char* name;
        Sectors info, power_fail;
        ULONG status;
    };
    const Row rows[] = {
        {"sector 5 in both lists", {5, 6}, {7, 5}, VXDRV_STATUS_BAD_INFO_SECTOR},
        {"sector 0", {0}, {7}, VXDRV_STATUS_BAD_INFO_SECTOR},
        {"repeated in its own list", {5}, {7, 8, 7}, VXDRV_STATUS_BAD_INFO_SECTOR},
        {"no info sectors", {}, {7}, VXDRV_STATUS_SECTOR_LIST},
        {"no power-fail sectors", {5}, {}, VXDRV_STATUS_SECTOR_LIST},
        {"65 power-fail sectors", {5}, range(100, 65), VXDRV_STATUS_BAD_LENGTH},
    };
    // The rows share one starting state; damage done by one refusal would also show in the rows
    // after it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(create(row.info, row.power_fail), row.status);
        for (ULONG64 n = 0; n < 64; ++n) EXPECT_EQ(sector(n), before[n]) << "sector " << n;
        EXPECT_EQ(encoded(disk_->info), encoded(held));
        EXPECT_EQ(disk_->info_sector_count, 1u);
    }
}

TEST_F(driver_diskstate, a_failed_creation_leaves_no_information) {
    // The third of the power-fail sectors 20 to 23, so creation has valid lists and fails only
    // while writing.
    bus().disk(0)->faults().add_bad_sector(22, machine::BadFor::write);
    EXPECT_EQ(create({10}, range(20, 4)), VXDRV_STATUS_WRITE_FAILED);
    EXPECT_EQ(disk_->info_sector_count, 0u);
    VXDRV_disk_info info;
    ULONG limit = 0;
    EXPECT_EQ(vxdrv_get_disk_info(disk_, &info, &limit), VXDRV_STATUS_NO_DISK_INFO);
    // With no record held, setting an identity is refused instead of starting a new record.
    EXPECT_EQ(vxdrv_set_disk_info(disk_, identity(2)), VXDRV_STATUS_NO_DISK_INFO);
    ULONG counts[2];
    ULONG64 lists[2][64];
    EXPECT_EQ(vxdrv_get_info_sectors(disk_, &counts[0], lists[0], &counts[1], lists[1]),
              VXDRV_STATUS_NO_DISK_INFO);
}

// ---- a round trip through a fresh boot -------------------------------------------

TEST_F(driver_diskstate, record_and_checksums_survive_a_fresh_boot) {
    // 64 power-fail sectors are the most a list may have; the 65 of the creation test are refused.
    const Sectors info{10}, power_fail = range(1000, 64);
    ASSERT_EQ(create(info, power_fail, 4), 0u);
    std::vector<UCHAR> step(50 * 512);
    // A fixed seed gives the same step on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (UCHAR& b : step) b = UCHAR(random());
    {
        vxdrv_record_guard guard(disk_);
        ASSERT_EQ(vxdrv_pf_save_checksums(disk_, 50, step.data()), 0u);
        // The record fields are changed under the disk lock, which is released again before the
        // write; the record guard stays held over both.
        vxdrv_lock_disk(disk_);
        disk_->info.power_fail_state = 1;
        disk_->info.power_fail_first = 5000;
        disk_->info.power_fail_count = 50;
        disk_->info.state.count = 2;
        // The run ends where the step begins: 4096 + 904 = 5000. The step itself covers 5000 to
        // 5049.
        disk_->info.state.runs[0] = {4096, 904};
        disk_->info.state.runs[1] = {6000, 10};
        vxdrv_unlock_disk(disk_);
        ASSERT_EQ(vxdrv_write_disk_info(disk_), 0u);
    }
    // Taken before the reboot, since disk_ is not used after it.
    const auto written = encoded(disk_->info);

    vxdrv_device_extension* fresh = boot_again();
    ASSERT_NE(fresh, nullptr);
    {
        vxdrv_record_guard guard(fresh);
        ASSERT_EQ(vxdrv_load_disk_info(fresh), 0u);
    }
    EXPECT_EQ(encoded(fresh->info), written);
    ULONG counts[2] = {};
    ULONG64 lists[2][64] = {};
    ASSERT_EQ(vxdrv_get_info_sectors(fresh, &counts[0], lists[0], &counts[1], lists[1]), 0u);
    EXPECT_EQ(Sectors(lists[0], lists[0] + counts[0]), info);
    EXPECT_EQ(Sectors(lists[1], lists[1] + counts[1]), power_fail);
    VXDRV_disk_info identity_back;
    ULONG limit = 0;
    ASSERT_EQ(vxdrv_get_disk_info(fresh, &identity_back, &limit), 0u);
    EXPECT_TRUE(same(identity_back, identity(4)));
    // 64 sectors of 480 bytes hold 7680 checksums of four bytes, and so many sectors may one step
    // have.
    EXPECT_EQ(limit, 7680u);

    std::vector<ULONG> checksums(50);
    {
        vxdrv_record_guard guard(fresh);
        ASSERT_EQ(vxdrv_pf_read_checksums(fresh, 50, checksums.data()), 0u);
    }
    for (ULONG i = 0; i < 50; ++i)
        EXPECT_EQ(checksums[i], reference_checksum(&step[i * 512])) << "sector " << i;

    // What is on disk, read without the driver's chain code.
    const auto record = test_support::decode_chain(source(), 10, CHAIN_DISK_INFO);
    ASSERT_EQ(record.error, "");
    ASSERT_EQ(record.sectors.size(), 1u);
    EXPECT_EQ(record.sectors[0].display, 0x20);
    EXPECT_EQ(record.sectors[0].length, 480u);
    // Only the encoded record is compared; the decoded data is the sector's full 480 bytes and may
    // be longer.
    EXPECT_TRUE(std::equal(written.begin(), written.end(), record.data.begin()));
    // 18 bytes: fifteen letters, a zero byte, then 00 and 01. The length is explicit because a
    // string comparison would stop at the first zero.
    EXPECT_EQ(std::memcmp(record.data.data(), "VaultrixDiskInf\0\x00\x01", 18), 0);

    const auto sums = test_support::decode_chain(source(), 1000, CHAIN_POWER_FAIL);
    ASSERT_EQ(sums.error, "");
    ASSERT_EQ(sums.sectors.size(), 64u) << "the whole list, the last one ending it";
    // 50 checksums of four bytes fit in the first sector; the 63 after it stay linked with length
    // 0.
    EXPECT_EQ(sums.sectors[0].length, 200u);
    for (std::size_t j = 1; j < 64; ++j) {
        EXPECT_EQ(sums.sectors[j].length, 0u);
        EXPECT_EQ(sums.sectors[j].previous, power_fail[j - 1]);
        EXPECT_EQ(sums.sectors[j - 1].next, power_fail[j]);
    }
    for (ULONG i = 0; i < 50; ++i) {
        std::uint32_t stored = 0;
        // Copied out bytewise, as the decoded data is a byte buffer with no promise of alignment.
        std::memcpy(&stored, &sums.data[i * 4], 4);
        EXPECT_EQ(stored, reference_checksum(&step[i * 512]));
    }
}

// A step's checksums as the crypt workers share them (eight sectors side by
// side, the rest one by one) are the format's, sector by sector.
TEST_F(driver_diskstate, checksums_of_a_large_step_match_the_format) {
    // 77 leaves 5 when divided by eight, so a minimum that is a multiple of eight gives both full
    // groups and single sectors.
    constexpr ULONG n = VXDRV_POOL_MIN_SECTORS + 77;
    std::vector<UCHAR> step(n * 512);
    std::mt19937 random(11);
    for (UCHAR& b : step) b = UCHAR(random());
    std::vector<UCHAR> sums(n * 4);
    vxdrv_pf_checksums(step.data(), n, sums.data());
    for (ULONG i = 0; i < n; ++i) {
        std::uint32_t stored = 0;
        std::memcpy(&stored, &sums[i * 4], 4);
        // Ends at the first wrong sector, as one bad group could otherwise report a failure for a
        // large part of the step.
        ASSERT_EQ(stored, reference_checksum(&step[i * 512])) << "sector " << i;
    }
}

TEST_F(driver_diskstate, a_step_fills_the_power_fail_sectors_up_to_the_limit) {
    ASSERT_EQ(create({10}, range(1000, 64)), 0u);
    // One sector above the limit of 64 * 480 / 4 = 7680; the same buffer serves both calls.
    std::vector<UCHAR> step(7681 * 512, 0x33);
    vxdrv_record_guard guard(disk_);
    EXPECT_EQ(vxdrv_pf_save_checksums(disk_, 7681, step.data()), VXDRV_STATUS_SECTOR_LIST);
    ASSERT_EQ(vxdrv_pf_save_checksums(disk_, 7680, step.data()), 0u);
    const auto sums = test_support::decode_chain(source(), 1000, CHAIN_POWER_FAIL);
    ASSERT_EQ(sums.error, "");
    ASSERT_EQ(sums.sectors.size(), 64u);
    for (const auto& s : sums.sectors) EXPECT_EQ(s.length, 480u);
}

// ---- the information commands' operations ----------------------------------------

TEST_F(driver_diskstate, a_failed_record_write_puts_the_old_identity_back) {
    ASSERT_EQ(create({10, 11}, range(20, 2), 1), 0u);
    const auto before = encoded(disk_->info);
    // The first of the two information sectors, so the new identity cannot be written completely.
    bus().disk(0)->faults().add_bad_sector(10, machine::BadFor::write);
    {
        vxdrv_record_guard guard(disk_);
        EXPECT_EQ(vxdrv_set_disk_info(disk_, identity(2)), VXDRV_STATUS_WRITE_FAILED);
    }
    // Compares the whole record, so a change left behind in a field outside the identity would
    // show as well.
    EXPECT_EQ(encoded(disk_->info), before);

    VXDRV_disk_info now;
    ULONG limit = 0;
    ASSERT_EQ(vxdrv_get_disk_info(disk_, &now, &limit), 0u);
    EXPECT_TRUE(same(now, identity(1)));
    // Two power-fail sectors give 2 * 480 / 4 = 240.
    EXPECT_EQ(limit, 240u);
}

// ---- the per-sector retry ---------------------------------------------------------

TEST_F(driver_diskstate, retry_marks_only_the_sector_that_fails) {
    constexpr ULONG64 first = 3000;
    std::vector<SectorBytes> on_disk;
    for (ULONG i = 0; i < 8; ++i) {
        SectorBytes s{};
        // Each sector gets its own byte, 0xA0 to 0xA7, so data placed at the wrong position in the
        // buffer is noticed.
        s.fill(UCHAR(0xA0 + i));
        put(first + i, s);
        on_disk.push_back(s);
    }
    machine::DiskFaults& faults = bus().disk(0)->faults();
    faults.add_bad_sector(first + 3, machine::BadFor::read);
    std::vector<UCHAR> buffer(8 * 512, 0);
    // One bit for each sector of the transfer, so a byte is enough for these eight.
    UCHAR bitmap = 0;
    // The result 1 is the mode to hand to the later write; bit 3 of the bitmap, value 8, stands
    // for sector 3003.
    EXPECT_EQ(vxdrv_raw_io_retry(disk_, 1, first, 8, buffer.data(), &bitmap, 0), 1u);
    EXPECT_EQ(bitmap, 1u << 3);
    for (ULONG i = 0; i < 8; ++i) {
        if (i == 3) continue;
        EXPECT_EQ(std::memcmp(&buffer[i * 512], on_disk[i].data(), 512), 0) << "sector " << i;
    }

    // Written back in the read's mode, the marked sector is left alone.
    std::fill(buffer.begin(), buffer.end(), UCHAR(0x11));
    // Drops the requests of the read, leaving only those of the write-back to be examined.
    faults.clear_log();
    EXPECT_EQ(vxdrv_raw_io_retry(disk_, 0, first, 8, buffer.data(), &bitmap, 1), 1u);
    EXPECT_EQ(bitmap, 1u << 3);
    for (const auto& request : faults.log()) {
        if (request.op != machine::DiskOp::write) continue;
        // Half-open range: a request for 3000 with count 3 ends before sector 3003, while one with
        // count 4 would touch it.
        EXPECT_FALSE(request.first <= first + 3 && first + 3 < request.first + request.count);
    }
    EXPECT_EQ(sector(first + 3), on_disk[3]);
    EXPECT_EQ(sector(first + 4)[0], 0x11);

    // A whole read that works stays in mode 0.
    bitmap = 0;
    // Starts at 3004, just behind the bad sector, so the transfer succeeds in one piece.
    EXPECT_EQ(vxdrv_raw_io_retry(disk_, 1, first + 4, 4, buffer.data(), &bitmap, 0), 0u);
    EXPECT_EQ(bitmap, 0u);
}

// ---- concurrent callers -----------------------------------------------------------

TEST_F(driver_diskstate, concurrent_record_and_checksum_writes_leave_a_sound_record) {
    const Sectors power_fail = range(1000, 8);
    // Tag 0 is used by no round of the thread below, so the final identity cannot be the one from
    // creation.
    ASSERT_EQ(create({10, 11}, power_fail, 0), 0u);
    // Long enough for the largest step, 1 + 40 * 9 = 361 sectors. Eight power-fail sectors hold
    // 960 checksums, so no round is refused for its size.
    std::vector<UCHAR> step(400 * 512, 0x42);
    constexpr int rounds = 40;
    std::thread identities([&] {
        for (int i = 1; i <= rounds; ++i) {
            // Taken anew in each round, which lets the other thread get in between two writes but
            // not into the middle of one.
            vxdrv_record_guard guard(disk_);
            EXPECT_EQ(vxdrv_set_disk_info(disk_, identity(std::uint8_t(i))), 0u);
        }
    });
    std::thread checksums([&] {
        for (int i = 1; i <= rounds; ++i) {
            vxdrv_record_guard guard(disk_);
            EXPECT_EQ(vxdrv_pf_save_checksums(disk_, ULONG(1 + i * 9), step.data()), 0u);
        }
    });
    // Both threads must have ended before boot_again replaces the kernel they work on.
    identities.join();
    checksums.join();

    vxdrv_device_extension* fresh = boot_again();
    ASSERT_NE(fresh, nullptr);
    {
        vxdrv_record_guard guard(fresh);
        ASSERT_EQ(vxdrv_load_disk_info(fresh), 0u);
    }
    VXDRV_disk_info found;
    ULONG limit = 0;
    ASSERT_EQ(vxdrv_get_disk_info(fresh, &found, &limit), 0u);
    // Whatever the interleaving, this thread wrote its identities in order, so the last round's
    // must be on disk.
    EXPECT_TRUE(same(found, identity(rounds)));
    const auto sums = test_support::decode_chain(source(), 1000, CHAIN_POWER_FAIL);
    ASSERT_EQ(sums.error, "");
    // 361 checksums make 1444 bytes: three full sectors of 480 and four bytes in a fourth.
    EXPECT_EQ(sums.data.size(), (1u + rounds * 9) * 4);
}

}  // namespace
