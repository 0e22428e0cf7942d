// Conversion steps and their power-fail recovery on a simulated disk, held
// against a plaintext model: refusals, holds, partly converted ranges,
// reserved sectors, failed reads and writes, a failed commit write, a
// reboot without the key, and a power cut after every persisted sector
// write of a step in both directions (and with a VXFS write arriving during
// it), each followed by a fresh boot; and the same cuts on a disk with a
// volatile write cache, whose unflushed writes each cut keeps or loses.

#include "conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "bootkey.h"
#include "commands.h"
#include "disk_info.h"
#include "machine/preboot_writer.h"
#include "pnp_test_helpers.h"
#include "power_fail.h"
#include "record_lock.h"
#include "support/driver_fixture.h"
#include "support/pending_transfer.h"
#include "utils.h"
#include "vaultrix/driver_layouts.h"
#include "win32/errors.h"

namespace {

using Bytes = std::vector<UCHAR>;
using pnp_test::eventually;
using pnp_test::ThreadCall;
using Runs = std::vector<std::pair<ULONG64, ULONG>>;

constexpr ULONG S = VXDRV_SECTOR_SIZE;
constexpr ULONG64 info_sector = 10;
constexpr ULONG64 pf_first = 20;
// The step every scenario converts, with four neighbours on each side.
constexpr ULONG64 R = 4000;
constexpr ULONG N = 300;
constexpr ULONG64 model_first = R - 4;
constexpr ULONG model_count = N + 8;
constexpr ULONG64 reserved_first = R + 100;
constexpr ULONG reserved_count = 20;

const std::vector<UCHAR> key_bytes = {0x3C, 0x11, 0x9A, 0x42, 0x07, 0xE1, 0x5D, 0x76,
                                      0x28, 0xB3, 0x64, 0xF0, 0x1B, 0xC8, 0x95, 0x2E,
                                      0x4A, 0x83, 0xD7, 0x6F, 0x10, 0xBE, 0x39, 0x52,
                                      0xA4, 0xCD, 0x08, 0x77, 0xE6, 0x91, 0x2B, 0x5F};

Runs runs_of(const VXDRV_disk_state& state) {
    Runs out;
    for (ULONG i = 0; i < state.count && i < VXDRV_disk_state::max_runs; ++i)
        out.emplace_back(state.runs[i].first, state.runs[i].count);
    return out;
}



class driver_conversion : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        disk_ = filter(0);
        ASSERT_NE(disk_, nullptr);
        backing_ = bus().disk(0)->spec().backing;
        sim_ = bus().disk(0);
        ASSERT_EQ(vxdrv_set_boot_key(0x12, ULONG(key_bytes.size()), key_bytes.data()), 0u);
    }
    void TearDown() override {
        // The reserved regions and the step buffer a disk holds are freed
        // when it is removed: removing it before the power goes shows the
        // leak check that they are.
        remove_disks();
        DriverFixture::TearDown();
    }

    // ---- setting the disk up ---------------------------------------------------

    void create_info(ULONG pf_count, ULONG64 info_at = info_sector, ULONG64 pf_at = pf_first) {
        std::vector<ULONG64> info{info_at}, pf;
        for (ULONG i = 0; i < pf_count; ++i) pf.push_back(pf_at + i);
        VXDRV_disk_info identity;
        identity.alg_id = 0x12;
        vxdrv_record_guard guard(disk_);
        ASSERT_EQ(vxdrv_create_disk_info(disk_, 1, info.data(), pf_count, pf.data(), 1, identity),
                  0u);
    }
    void set_reserved(const Runs& regions) {
        auto* array = static_cast<VXDRV_sector_run*>(
            vxdrv_alloc(regions.size() * sizeof(VXDRV_sector_run)));
        for (std::size_t i = 0; i < regions.size(); ++i)
            array[i] = {regions[i].first, regions[i].second};
        vxdrv_lock_disk(disk_);
        VXDRV_sector_run* old = disk_->reserved_regions;
        disk_->reserved_regions = array;
        disk_->reserved_region_count = ULONG(regions.size());
        vxdrv_unlock_disk(disk_);
        vxdrv_free(old);
        if (!regions.empty()) reserved_set_ = true;
    }
    // Distinct plaintext over the model's sectors, written to the image.
    void fill_plaintext() {
        plain_.resize(std::size_t{model_count} * S);
        for (std::size_t i = 0; i < plain_.size(); ++i)
            plain_[i] = static_cast<UCHAR>(i * 131 + i / S * 17 + 5);
        put_raw(model_first, plain_);
    }
    // The standard scene: 8 power-fail sectors, the reserved region, the
    // plaintext, and `pre` converted by an earlier encrypting step.
    void scene(const Runs& pre) {
        create_info(8);
        set_reserved({{reserved_first, reserved_count}});
        fill_plaintext();
        for (const auto& [first, count] : pre) ASSERT_EQ(step(1, first, count), 0u);
    }

    // ---- acting -----------------------------------------------------------------

    ULONG step(ULONG encrypt, ULONG64 first, ULONG count) {
        bitmap_.assign(VXDRV_CRYPT_BITMAP_SIZE, 0);
        return vxdrv_crypt_sectors(disk_, encrypt, first, count, bitmap_.data());
    }
    bool failed(ULONG i) const { return (bitmap_[i / 8] >> (i % 8)) & 1; }

    Bytes raw(ULONG64 first, ULONG count) {
        Bytes out(std::size_t{count} * S);
        EXPECT_EQ(backing_->read(first, std::as_writable_bytes(std::span(out))), STATUS_SUCCESS);
        return out;
    }
    void put_raw(ULONG64 first, const Bytes& data) {
        ASSERT_EQ(backing_->write(first, std::as_bytes(std::span(data))), STATUS_SUCCESS);
    }
    NTSTATUS filtered(UCHAR major, ULONG64 first, Bytes& buffer) {
        PendingTransfer t;
        t.send(disk_->self, major, LONG64(first * S), buffer.data(), ULONG(buffer.size()));
        return t.wait();
    }
    Runs runs() {
        vxdrv_lock_disk(disk_);
        const VXDRV_disk_state state = disk_->info.state;
        vxdrv_unlock_disk(disk_);
        return runs_of(state);
    }
    UCHAR pf_state() {
        vxdrv_lock_disk(disk_);
        const UCHAR state = disk_->info.power_fail_state;
        vxdrv_unlock_disk(disk_);
        return state;
    }

    // Every model sector equals the plaintext: through the filter, and raw
    // for the reserved ones (which a run may cover without being encrypted).
    void expect_plaintext(const char* where) {
        SCOPED_TRACE(where);
        Bytes through(plain_.size());
        ASSERT_EQ(filtered(IRP_MJ_READ, model_first, through), STATUS_SUCCESS);
        const Bytes image = raw(model_first, model_count);
        int wrong = 0;
        for (ULONG i = 0; i < model_count; ++i) {
            const ULONG64 s = model_first + i;
            const bool reserved = reserved_set_ && s >= reserved_first &&
                                  s < reserved_first + reserved_count;
            const Bytes& seen = reserved ? image : through;
            if (std::memcmp(&seen[i * S], &plain_[i * S], S) != 0 && wrong++ < 3)
                ADD_FAILURE() << "sector " << model_first + i << " differs";
        }
        EXPECT_EQ(wrong, 0);
    }

    // Writes logged by this boot's disk outside the model, the info and the
    // power-fail sectors.
    std::vector<std::string> stray_writes(machine::SimDisk* disk) {
        std::vector<std::string> out;
        for (const auto& r : disk->faults().log()) {
            if (r.op != machine::DiskOp::write) continue;
            for (ULONG64 s = r.first; s < r.first + r.count; ++s) {
                const bool allowed = (s >= model_first + 4 && s < R + N) || s == info_sector ||
                                     (s >= pf_first && s < pf_first + 64);
                if (!allowed) out.push_back(std::to_string(s));
            }
        }
        return out;
    }

    // ---- booting again on the same image -----------------------------------------

    // Halts this boot and boots a fresh kernel, driver and disk over the same
    // image and registry; the pre-boot hand-over carries the key when asked.
    void boot_again(bool with_key) {
        machine::preboot::HookValues values;
        values.algorithm_id = 0x12;
        values.key = key_bytes;
        values.key_length = UCHAR(key_bytes.size());
        disk_ = nullptr;
        reboot_with_driver(with_key ? &values : nullptr);
        if (HasFatalFailure()) return;
        machine::DiskSpec spec;
        spec.backing = backing_;
        spec.write_cache = write_cache_;
        ASSERT_EQ(bus().attach_disk(spec), STATUS_SUCCESS);
        sim_ = bus().disk(0);
        disk_ = filter(0);
        ASSERT_NE(disk_, nullptr);
    }

    vxdrv_device_extension* disk_ = nullptr;
    machine::SimDisk* sim_ = nullptr;
    std::shared_ptr<machine::SectorStore> backing_;
    Bytes plain_;
    bool reserved_set_ = false;  // the model's reserved sectors are compared raw
    bool write_cache_ = false;   // the disks of later boots have a volatile write cache
    std::vector<UCHAR> bitmap_;
};

// ---- refusals ---------------------------------------------------------------------

TEST_F(driver_conversion, refusals_leave_disk_and_runs_alone) {
    create_info(64);
    fill_plaintext();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        ULONG64 first;
        ULONG count;
        ULONG status;
        std::function<void()> undo;
    };
    const auto nothing = [] {};
    const Case cases[] = {
        {"count 0", nothing, R, 0, 0, nothing},
        {"one past the conversion limit", nothing, R, 7681, VXDRV_STATUS_RUN_TOO_LONG, nothing},
        {"end wraps the sector numbers", nothing, ~0ull - 5, 10, VXDRV_STATUS_BAD_LENGTH,
         nothing},
        {"no key", [] { ASSERT_EQ(vxdrv_set_boot_key(0, 0, nullptr), 0u); }, R, 8,
         VXDRV_STATUS_NO_KEY,
         [] {
             ASSERT_EQ(vxdrv_set_boot_key(0x12, ULONG(key_bytes.size()), key_bytes.data()), 0u);
         }},
        {"power-fail state set", [this] { disk_->info.power_fail_state = 1; }, R, 8,
         VXDRV_STATUS_POWER_FAIL_PENDING, [this] { disk_->info.power_fail_state = 0; }},
        {"30 runs",
         [this] {
             disk_->info.state.count = 30;
             for (ULONG i = 0; i < 30; ++i) disk_->info.state.runs[i] = {100000 + i * 10, 2};
         },
         R, 8, VXDRV_STATUS_REGIONS_FULL, [this] { disk_->info.state = VXDRV_disk_state{}; }},
        {"another step's range is set", [this] { disk_->conversion_count = 1; }, R, 8,
         VXDRV_STATUS_BUSY, [this] { disk_->conversion_count = 0; }},
    };
    const Bytes before = raw(model_first, model_count);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        sim_->faults().clear_log();
        EXPECT_EQ(step(1, c.first, c.count), c.status);
        c.undo();
        EXPECT_TRUE(sim_->faults().log().empty());
        EXPECT_EQ(raw(model_first, model_count), before);
        EXPECT_TRUE(runs().empty());
    }
    // The limit itself runs: 64 power-fail sectors of 120 checksums each.
    ASSERT_EQ(step(1, R, 7680), 0u);
    EXPECT_EQ(runs(), (Runs{{R, 7680}}));
    expect_plaintext("after a step of the whole limit");
}

// An in-flight read of a step's sector makes the step busy with nothing
// changed; once the read has completed the same step runs.
TEST_F(driver_conversion, in_flight_read_makes_the_step_busy) {
    scene({});
    const int gate = sim_->faults().add_gate([](const machine::DiskRequest& r) {
        return r.op == machine::DiskOp::read && r.first == R + 50;
    });
    Bytes one(S);
    PendingTransfer read;
    read.send(disk_->self, IRP_MJ_READ, LONG64((R + 50) * S), one.data(), S);
    ASSERT_EQ(read.sent, STATUS_PENDING);
    const Bytes before = raw(model_first, model_count);
    EXPECT_EQ(step(1, R, N), VXDRV_STATUS_BUSY);
    EXPECT_EQ(raw(model_first, model_count), before);
    EXPECT_TRUE(runs().empty());
    ASSERT_TRUE(sim_->release_gate(gate));
    EXPECT_EQ(read.wait(), STATUS_SUCCESS);
    EXPECT_EQ(step(1, R, N), 0u);
    expect_plaintext("after the retried step");
}

// A read arriving while the step's raw read is held waits for the step and
// is answered as the committed runs describe; a second step meanwhile is
// refused as busy.
TEST_F(driver_conversion, requests_during_a_step_wait_for_its_commit) {
    scene({});
    const int gate = sim_->faults().add_gate([](const machine::DiskRequest& r) {
        return r.op == machine::DiskOp::read && r.first == R && r.count == N;
    });
    ThreadCall running([this] { return NTSTATUS(step(1, R, N)); });
    ASSERT_TRUE(eventually([this] { return sim_->pending() == 1; }));

    std::vector<UCHAR> second_bitmap(VXDRV_CRYPT_BITMAP_SIZE);
    EXPECT_EQ(vxdrv_crypt_sectors(disk_, 1, R + 1000, 8, second_bitmap.data()),
              VXDRV_STATUS_BUSY);
    Bytes held(4 * S);
    PendingTransfer read;
    read.send(disk_->self, IRP_MJ_READ, LONG64((R + 10) * S), held.data(), ULONG(held.size()));
    EXPECT_EQ(read.sent, STATUS_PENDING);
    EXPECT_EQ(sim_->pending(), 1u) << "the held read is not sent down";

    ASSERT_TRUE(sim_->release_gate(gate));
    ASSERT_TRUE(running.finishes_within(std::chrono::seconds(10)));
    EXPECT_EQ(running.status(), 0);
    ASSERT_EQ(read.wait(), STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(held.data(), &plain_[(R + 10 - model_first) * S], held.size()));
    // The held read reached the disk only after the commit write.
    const auto log = sim_->faults().log();
    std::size_t commit = 0, late_read = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].op == machine::DiskOp::write && log[i].first == info_sector) commit = i;
        if (log[i].op == machine::DiskOp::read && log[i].first == R + 10) late_read = i;
    }
    EXPECT_LT(commit, late_read);
}

// Partly converted ranges convert only the sectors not yet in the wanted
// state; reserved sectors stay as they are and are never written.
TEST_F(driver_conversion, partly_converted_ranges_and_reserved_sectors) {
    scene({{R + 200, 60}});
    const Bytes converted_before = raw(R + 200, 60);
    sim_->faults().clear_log();
    ASSERT_EQ(step(1, R, N), 0u);
    EXPECT_EQ(runs(), (Runs{{R, N}}));
    EXPECT_EQ(raw(R + 200, 60), converted_before) << "already encrypted sectors kept";
    EXPECT_EQ(raw(reserved_first, reserved_count),
              Bytes(plain_.begin() + (reserved_first - model_first) * S,
                    plain_.begin() + (reserved_first - model_first + reserved_count) * S));
    for (const auto& r : sim_->faults().log()) {
        if (r.op != machine::DiskOp::write) continue;
        EXPECT_FALSE(r.first < reserved_first + reserved_count &&
                     reserved_first < r.first + r.count)
            << "write " << r.first << "+" << r.count << " touches the reserved region";
        EXPECT_FALSE(r.first < R + 260 && R + 200 < r.first + r.count)
            << "write " << r.first << "+" << r.count << " rewrites unchanged sectors";
    }
    EXPECT_TRUE(stray_writes(sim_).empty());
    expect_plaintext("encrypted");

    // Decrypting a range only partly inside the runs.
    ASSERT_EQ(step(0, R - 4, 50), 0u);
    EXPECT_EQ(runs(), (Runs{{R + 46, N - 46}}));
    ASSERT_EQ(step(0, R + 40, 100), 0u);
    EXPECT_EQ(runs(), (Runs{{R + 140, N - 140}}));
    expect_plaintext("partly decrypted");
}

// A VXFS volume writes its host file's sectors raw. One that overlaps a
// running step waits until the step has committed, so the checksums still
// describe every sector of the step; while one runs, no step starts.
TEST_F(driver_conversion, vxfs_transfers_and_steps_exclude_each_other) {
    scene({});
    const int gate = sim_->faults().add_gate([](const machine::DiskRequest& r) {
        return r.op == machine::DiskOp::read && r.first == R && r.count == N;
    });
    ThreadCall running([this] { return NTSTATUS(step(1, R, N)); });
    ASSERT_TRUE(eventually([this] { return sim_->pending() == 1; }));
    Bytes host(S, 0xC7);
    ThreadCall vxfs([this, &host] {
        return NTSTATUS(vxdrv_vxfs_sector_io(disk_, 0, reserved_first + 5, 1, host.data()));
    });
    EXPECT_FALSE(vxfs.finishes_within(std::chrono::milliseconds(100)));
    ASSERT_TRUE(sim_->release_gate(gate));
    ASSERT_TRUE(running.finishes_within(std::chrono::seconds(10)));
    EXPECT_EQ(running.status(), 0);
    ASSERT_TRUE(vxfs.finishes_within(std::chrono::seconds(10)));
    EXPECT_EQ(vxfs.status(), 0);
    std::memcpy(&plain_[(reserved_first + 5 - model_first) * S], host.data(), S);
    expect_plaintext("the VXFS write after the commit");
    const auto log = sim_->faults().log();
    std::size_t commit = 0, host_write = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].op != machine::DiskOp::write) continue;
        if (log[i].first == info_sector) commit = i;
        if (log[i].first == reserved_first + 5) host_write = i;
    }
    EXPECT_LT(commit, host_write);

    // A VXFS transfer held below makes a step busy, with nothing done.
    const int held = sim_->faults().add_gate([](const machine::DiskRequest& r) {
        return r.op == machine::DiskOp::write && r.first == reserved_first + 6;
    });
    ThreadCall below([this, &host] {
        return NTSTATUS(vxdrv_vxfs_sector_io(disk_, 0, reserved_first + 6, 1, host.data()));
    });
    ASSERT_TRUE(eventually([this] { return sim_->pending() == 1; }));
    EXPECT_EQ(step(0, R, N), VXDRV_STATUS_BUSY);
    EXPECT_EQ(runs(), (Runs{{R, N}}));
    ASSERT_TRUE(sim_->release_gate(held));
    ASSERT_TRUE(below.finishes_within(std::chrono::seconds(10)));
    EXPECT_EQ(step(0, R, N), 0u);
}

// The two commands over their wire fields: the step answers its bitmap in
// place, an unknown disk is refused, and the live recovery of a clean disk
// has nothing to do.
TEST_F(driver_conversion, commands_reach_the_step_and_the_recovery) {
    scene({});
    namespace at = VXDRV_layout::crypt_sectors;
    std::vector<UCHAR> request(at::end, 0xEE);  // a stale bitmap is cleared by the step
    const auto put32 = [&](std::size_t o, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) request[o + i] = UCHAR(v >> (8 * i));
    };
    put32(at::encrypt, 1);
    put32(at::disk, 0);
    put32(at::first, std::uint32_t(R));
    put32(at::first + 4, 0);
    put32(at::count, N);
    sim_->faults().add_bad_sector(R + 9, machine::BadFor::read);
    EXPECT_EQ(vxdrv_cmd_crypt_sectors(request.data(), ULONG(request.size()), ULONG(request.size())),
              VXDRV_STATUS_READ_FAILED);
    EXPECT_EQ(request[at::bitmap], 0);
    EXPECT_EQ(request[at::bitmap + 1], 0x02) << "sector 9 of the step";
    put32(at::disk, 77);
    EXPECT_EQ(vxdrv_cmd_crypt_sectors(request.data(), ULONG(request.size()), ULONG(request.size())),
              VXDRV_STATUS_UNKNOWN_DISK);

    std::vector<UCHAR> clear(VXDRV_layout::clear_power_fail::end, 0);
    EXPECT_EQ(vxdrv_cmd_clear_power_fail(clear.data(), ULONG(clear.size()), 0), 0u);
    clear[VXDRV_layout::clear_power_fail::disk] = 77;
    EXPECT_EQ(vxdrv_cmd_clear_power_fail(clear.data(), ULONG(clear.size()), 0),
              VXDRV_STATUS_UNKNOWN_DISK);
}

// A refused step answers a bitmap of zeros, never the bytes the caller sent.
TEST_F(driver_conversion, hardening_a_refused_step_answers_a_clear_bitmap) {
    scene({});
    struct Case {
        const char* name;
        std::uint32_t disk;
        ULONG count;
        ULONG status;
    };
    const Case cases[] = {
        {"unknown disk", 77, 8, VXDRV_STATUS_UNKNOWN_DISK},
        {"past the conversion limit", 0, 7681, VXDRV_STATUS_RUN_TOO_LONG},
        {"another step's range is set", 0, 8, VXDRV_STATUS_BUSY},
    };
    namespace at = VXDRV_layout::crypt_sectors;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> request(at::end, 0xEE);
        const auto put32 = [&](std::size_t o, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) request[o + i] = UCHAR(v >> (8 * i));
        };
        put32(at::encrypt, 1);
        put32(at::disk, c.disk);
        put32(at::first, std::uint32_t(R));
        put32(at::first + 4, 0);
        put32(at::count, c.count);
        if (c.status == VXDRV_STATUS_BUSY) disk_->conversion_count = 1;
        EXPECT_EQ(vxdrv_cmd_crypt_sectors(request.data(), ULONG(request.size()),
                                          ULONG(request.size())),
                  c.status);
        disk_->conversion_count = 0;
        EXPECT_EQ(std::count(request.begin() + at::bitmap, request.end(), 0),
                  std::ptrdiff_t(VXDRV_CRYPT_BITMAP_SIZE));
    }
}

// VXDRV_SET_DISK_STATE waits for a running step: the step commits on the
// runs it started from, then the command's list replaces them.
TEST_F(driver_conversion, hardening_set_disk_state_waits_for_a_running_step) {
    scene({});
    const int gate = sim_->faults().add_gate([](const machine::DiskRequest& r) {
        return r.op == machine::DiskOp::read && r.first == R && r.count == N;
    });
    ThreadCall running([this] { return NTSTATUS(step(1, R, N)); });
    ASSERT_TRUE(eventually([this] { return sim_->pending() == 1; }));

    namespace at = VXDRV_layout::disk_state;
    std::vector<UCHAR> request(at::end, 0);
    VXDRV_disk_state wanted{};
    wanted.runs[wanted.count++] = {R + 1000, 8};
    vxproto::encode(wanted, VXDRV_bytes<VXDRV_disk_state::size>(request.data() + at::state,
                                                                VXDRV_disk_state::size));
    ThreadCall setting([&request] {
        return NTSTATUS(vxdrv_cmd_set_disk_state(request.data(), ULONG(request.size()),
                                                 ULONG(request.size())));
    });
    EXPECT_FALSE(setting.finishes_within(std::chrono::milliseconds(50)))
        << "the runs changed under a running step";
    ASSERT_TRUE(sim_->release_gate(gate));
    ASSERT_TRUE(running.finishes_within(std::chrono::seconds(10)));
    EXPECT_EQ(running.status(), 0);
    ASSERT_TRUE(setting.finishes_within(std::chrono::seconds(10)));
    EXPECT_EQ(setting.status(), 0);
    EXPECT_EQ(runs(), (Runs{{R + 1000, 8}}));
}

// A disk started again after a stop keeps the runs its I/O flows on, even
// when its information sector has become unreadable meanwhile.
TEST_F(driver_conversion, hardening_a_restarted_disk_keeps_its_runs) {
    scene({});
    ASSERT_EQ(step(1, R, N), 0u);
    put_raw(info_sector, Bytes(S, 0x5C));
    ASSERT_EQ(pnp_test::send_request(disk_->self, IRP_MJ_PNP, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(pnp_test::send_request(disk_->self, IRP_MJ_PNP, IRP_MN_START_DEVICE),
              STATUS_SUCCESS);
    EXPECT_EQ(runs(), (Runs{{R, N}}));
    expect_plaintext("after the second start");
}

// ---- failed sectors (reads, write-back, commit) -------------------------------------

TEST_F(driver_conversion, unreadable_sector_fails_the_step_before_any_write) {
    scene({{R + 200, 60}});
    const Bytes before = raw(model_first, model_count);
    sim_->faults().add_bad_sector(R + 7, machine::BadFor::read);
    sim_->faults().clear_log();
    EXPECT_EQ(step(1, R, N), VXDRV_STATUS_READ_FAILED);
    EXPECT_TRUE(failed(7));
    EXPECT_FALSE(failed(6));
    EXPECT_FALSE(failed(8));
    EXPECT_EQ(raw(model_first, model_count), before);
    EXPECT_EQ(runs(), (Runs{{R + 200, 60}}));
    for (const auto& r : sim_->faults().log()) EXPECT_NE(r.op, machine::DiskOp::write);

    // A range past the disk's end reads nothing and writes nothing.
    sim_->faults().clear_log();
    EXPECT_EQ(step(1, disk_sectors - 4, 8), VXDRV_STATUS_READ_FAILED);
    EXPECT_TRUE(failed(4));
    EXPECT_FALSE(failed(3));
    for (const auto& r : sim_->faults().log()) EXPECT_NE(r.op, machine::DiskOp::write);
}

TEST_F(driver_conversion, unwritable_sector_turns_the_step_back) {
    scene({{R + 200, 60}});
    sim_->faults().add_bad_sector(R + 7, machine::BadFor::write);
    EXPECT_EQ(step(1, R, N), VXDRV_STATUS_WRITE_FAILED);
    EXPECT_TRUE(failed(7));
    EXPECT_EQ(pf_state(), 0);
    EXPECT_EQ(runs(), (Runs{{R + 200, 60}}));
    expect_plaintext("after the rollback");
    EXPECT_EQ(0, std::memcmp(raw(R + 8, 1).data(), &plain_[(R + 8 - model_first) * S], S))
        << "written sectors were turned back on the disk";
    EXPECT_TRUE(stray_writes(sim_).empty());
}

// A failed commit write leaves the step applied in memory and the record
// on disk describing it: further steps are refused until the record is
// written again, and a restart turns the step back.
TEST_F(driver_conversion, failed_commit_write_blocks_steps_until_rewritten) {
    scene({});
    const int gate = sim_->faults().add_gate([](const machine::DiskRequest& r) {
        return r.op == machine::DiskOp::write && r.first == R;
    });
    ThreadCall running([this] { return NTSTATUS(step(1, R, N)); });
    ASSERT_TRUE(eventually([this] { return sim_->pending() == 1; }));
    // The power-fail record is on disk; from now on the info sector refuses writes.
    sim_->faults().add_bad_sector(info_sector, machine::BadFor::write);
    ASSERT_TRUE(sim_->release_gate(gate));
    ASSERT_TRUE(running.finishes_within(std::chrono::seconds(10)));
    EXPECT_EQ(ULONG(running.status()), VXDRV_STATUS_WRITE_FAILED);
    EXPECT_EQ(runs(), (Runs{{R, N}}));
    EXPECT_EQ(pf_state(), 0);
    expect_plaintext("applied in memory");
    EXPECT_EQ(step(1, R + 1000, 8), VXDRV_STATUS_POWER_FAIL_PENDING);
    EXPECT_EQ(step(0, R, 8), VXDRV_STATUS_POWER_FAIL_PENDING);

    boot_again(true);
    EXPECT_EQ(pf_state(), 0);
    EXPECT_TRUE(runs().empty());
    expect_plaintext("after the restart");
}

// ---- recovery without the key, with a bad sector, and on a live disk -------------------

TEST_F(driver_conversion, recovery_waits_for_the_key_and_a_readable_disk) {
    scene({{R + 200, 60}});
    sim_->faults().set_write_budget(8 + 1 + 100);
    EXPECT_NE(step(1, R, N), 0u);
    ASSERT_TRUE(sim_->faults().power_lost());

    boot_again(false);
    EXPECT_EQ(pf_state(), 1) << "no key at start: the state is kept";
    EXPECT_EQ(step(1, R, N), VXDRV_STATUS_NO_KEY);
    ASSERT_EQ(vxdrv_set_boot_key(0x12, ULONG(key_bytes.size()), key_bytes.data()), 0u);
    EXPECT_EQ(step(1, R, N), VXDRV_STATUS_POWER_FAIL_PENDING);

    // A sector the recovery must read is bad: the state stays set.
    sim_->faults().add_bad_sector(R + 3, machine::BadFor::read);
    EXPECT_EQ(vxdrv_clear_power_fail(disk_), VXDRV_STATUS_READ_FAILED);
    EXPECT_EQ(pf_state(), 1);

    // Healed (a fresh boot), with the key handed over: recovered at start.
    boot_again(true);
    EXPECT_EQ(pf_state(), 0);
    EXPECT_EQ(runs(), (Runs{{R + 200, 60}}));
    set_reserved({{reserved_first, reserved_count}});
    expect_plaintext("recovered at start");
    ASSERT_EQ(step(1, R, N), 0u);
    expect_plaintext("the step done again");
}

// The disk's records may lie inside a step, in a reserved region of the
// volume (the file system's files that hold them): the step rewrites them
// after it took its checksums, so the recovery must leave them be.
TEST_F(driver_conversion, records_inside_the_step_are_not_turned_back) {
    fill_plaintext();
    create_info(8, reserved_first, reserved_first + 1);
    // Sector 0 names the record, as on an installed disk.
    Bytes boot = raw(0, 1);
    std::memcpy(&boot[3], "Vaultrix \0", 10);
    for (int i = 0; i < 8; ++i) boot[28 + i] = UCHAR(reserved_first >> (8 * i));
    put_raw(0, boot);
    set_reserved({{reserved_first, reserved_count}});
    // Everything but the records, which the steps rewrite, holds its plaintext.
    const auto expect_data = [&](const char* where) {
        const Bytes records = raw(reserved_first, 9);
        std::copy(records.begin(), records.end(), plain_.begin() + (reserved_first - model_first) * S);
        expect_plaintext(where);
    };

    sim_->faults().set_write_budget(8 + 1 + 100);  // in the write-back
    EXPECT_NE(step(1, R, N), 0u);
    ASSERT_TRUE(sim_->faults().power_lost());
    boot_again(true);
    EXPECT_EQ(pf_state(), 0) << "recovered at start";
    EXPECT_TRUE(runs().empty());
    set_reserved({{reserved_first, reserved_count}});
    expect_data("after the recovery at start");

    // The same cut recovered on the live disk, as the service asks for it.
    sim_->faults().set_write_budget(8 + 1 + 100);
    EXPECT_NE(step(1, R, N), 0u);
    boot_again(false);
    ASSERT_EQ(vxdrv_set_boot_key(0x12, ULONG(key_bytes.size()), key_bytes.data()), 0u);
    set_reserved({{reserved_first, reserved_count}});
    EXPECT_EQ(vxdrv_clear_power_fail(disk_), 0u);
    EXPECT_EQ(pf_state(), 0);
    expect_data("after the live recovery");
    ASSERT_EQ(step(1, R, N), 0u);
    expect_data("the step done again");
}

// VXDRV_CLEAR_POWER_FAIL on a live disk holds writes to the recorded range
// until the recovery is done; they land after it.
TEST_F(driver_conversion, live_recovery_holds_writes_to_the_recorded_range) {
    scene({});
    sim_->faults().set_write_budget(8 + 1 + 150);
    EXPECT_NE(step(1, R, N), 0u);
    boot_again(false);
    ASSERT_EQ(pf_state(), 1);
    ASSERT_EQ(vxdrv_set_boot_key(0x12, ULONG(key_bytes.size()), key_bytes.data()), 0u);

    const int gate = sim_->faults().add_gate([](const machine::DiskRequest& r) {
        return r.op == machine::DiskOp::read && r.first == R && r.count == 1;
    });
    ThreadCall recovering([this] { return NTSTATUS(vxdrv_clear_power_fail(disk_)); });
    ASSERT_TRUE(eventually([this] { return sim_->pending() == 1; }));
    Bytes update(S, 0x5A);
    PendingTransfer write;
    write.send(disk_->self, IRP_MJ_WRITE, LONG64((R + 120) * S), update.data(), S);
    EXPECT_EQ(write.sent, STATUS_PENDING);
    EXPECT_EQ(sim_->pending(), 1u) << "the write waits above the disk";
    EXPECT_EQ(vxdrv_clear_power_fail(disk_), VXDRV_STATUS_BUSY);

    ASSERT_TRUE(sim_->release_gate(gate));
    ASSERT_TRUE(recovering.finishes_within(std::chrono::seconds(10)));
    EXPECT_EQ(recovering.status(), 0);
    EXPECT_EQ(write.wait(), STATUS_SUCCESS);
    EXPECT_EQ(pf_state(), 0);
    std::memcpy(&plain_[(R + 120 - model_first) * S], update.data(), S);
    expect_plaintext("recovered, with the held write");
}

// ---- power cut after every persisted sector write ----------------------------------

struct CutCase {
    const char* name;
    ULONG encrypt;
    ULONG count;  // sectors of the step from R
    Runs pre;     // converted before the step
    Runs after;   // the runs once the step committed
    ULONG part;   // rows n with n % parts == part
    bool vxfs = false;  // a VXFS host-file write arrives while the step runs
};
constexpr ULONG parts = 8;

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name << ", rows " << c.part << " mod 8"; }

class driver_conversion_powercut : public driver_conversion,
                                   public ::testing::WithParamInterface<CutCase> {
protected:
    // What a row starts from: the image of the scene, put back between rows.
    struct Saved {
        Bytes model, info, pf;
    };
    Saved save() {
        settle();
        return {raw(model_first, model_count), raw(info_sector, 1), raw(pf_first, 8)};
    }
    void restore(const Saved& s) {
        settle();
        put_raw(model_first, s.model);
        put_raw(info_sector, s.info);
        put_raw(pf_first, s.pf);
    }
    // Sector writes in this boot's disk log.
    ULONG64 logged_sector_writes() {
        ULONG64 writes = 0;
        for (const auto& r : sim_->faults().log())
            if (r.op == machine::DiskOp::write) writes += r.count;
        return writes;
    }
    // The image is read and put back beside the disk: nothing may wait in its cache.
    void settle() { ASSERT_EQ(sim_->faults().flush(*backing_), STATUS_SUCCESS); }
    // The step with a VXFS write of a reserved (host-file) sector sent while
    // the step's read is held; the write's status in `host_status`.
    ULONG step_with_vxfs_write(ULONG encrypt, const Bytes& host, NTSTATUS* host_status) {
        const int gate = sim_->faults().add_gate([](const machine::DiskRequest& r) {
            return r.op == machine::DiskOp::read && r.first == R && r.count == N;
        });
        ThreadCall running([this, encrypt] { return NTSTATUS(step(encrypt, R, N)); });
        EXPECT_TRUE(eventually([this] { return sim_->pending() == 1; }));
        ThreadCall vxfs([this, &host] {
            return NTSTATUS(vxdrv_vxfs_sector_io(disk_, 0, reserved_first + 5, 1,
                                                 const_cast<UCHAR*>(host.data())));
        });
        EXPECT_FALSE(vxfs.finishes_within(std::chrono::milliseconds(20)));
        EXPECT_TRUE(sim_->release_gate(gate));
        EXPECT_TRUE(running.finishes_within(std::chrono::seconds(20)));
        EXPECT_TRUE(vxfs.finishes_within(std::chrono::seconds(20)));
        *host_status = vxfs.status();
        return ULONG(running.status());
    }
    void cut_every_write(const CutCase& c, ULONG seeds);
    // The driver takes the restored image as at a start.
    void reload() {
        {
            vxdrv_record_guard guard(disk_);
            ASSERT_EQ(vxdrv_load_disk_info(disk_), 0u);
            disk_->record_dirty = 0;
        }
        set_reserved({{reserved_first, reserved_count}});
    }
};

// Cuts the power after every sector write n of the step (the rows of the
// case's part), `seeds` times each with another choice of what a write
// cache loses, and boots afresh after each cut: the recovery must leave the
// plaintext, power-fail state 0 and the runs of before or after the step.
void driver_conversion_powercut::cut_every_write(const CutCase& c, ULONG seeds) {
    scene(c.pre);
    const Runs before = runs();
    const Saved saved = save();

    // The uncut step, to count its persisted sector writes and name them.
    sim_->faults().clear_log();
    ASSERT_EQ(step(c.encrypt, R, c.count), 0u);
    ASSERT_EQ(runs(), c.after);
    const ULONG64 writes = logged_sector_writes();
    // 8 checksum sectors, the power-fail record, the changed sectors, the commit.
    ASSERT_GT(writes, 8u + 1 + 1 + c.count / 3);
    EXPECT_TRUE(stray_writes(sim_).empty());
    std::map<ULONG64, std::string> named = {
        {8, "after checksums"},
        {9, "after power-fail record"},
        {9 + (writes - 10) / 2, "halfway"},
        {writes - 1, "after write-back"},
        {writes, "after commit"},
    };
    restore(saved);
    reload();

    const Bytes original = plain_;
    const Bytes host(S, 0xC7);
    // With a VXFS write, one row more: it lands once the step has committed.
    for (ULONG64 n = c.part; n <= writes + (c.vxfs ? 1 : 0); n += parts) {
        for (ULONG k = 0; k < seeds; ++k) {
            const ULONG64 seed = n * seeds + k + 1;
            const auto name = named.count(n) ? named[n] : std::string("n=") + std::to_string(n);
            SCOPED_TRACE(name + " of " + std::to_string(writes) + ", cut seed " +
                         std::to_string(seed));
            sim_->faults().set_cut_seed(seed);
            sim_->faults().set_write_budget(n);
            NTSTATUS host_status = STATUS_UNSUCCESSFUL;
            const ULONG status = c.vxfs ? step_with_vxfs_write(c.encrypt, host, &host_status)
                                        : step(c.encrypt, R, c.count);
            plain_ = original;
            if (host_status == STATUS_SUCCESS)
                std::memcpy(&plain_[(reserved_first + 5 - model_first) * S], host.data(), S);
            if (c.vxfs) {
                EXPECT_EQ(host_status == STATUS_SUCCESS, n > writes);
            }
            EXPECT_EQ(status == 0, n >= writes) << std::hex << status;
            EXPECT_TRUE(stray_writes(sim_).empty());

            ASSERT_NO_FATAL_FAILURE(boot_again(true));
            EXPECT_TRUE(stray_writes(sim_).empty());
            EXPECT_EQ(pf_state(), 0);
            EXPECT_EQ(runs(), n >= writes ? c.after : before);
            set_reserved({{reserved_first, reserved_count}});
            expect_plaintext("after the fresh boot");
            if (HasFailure()) return;
            restore(saved);
            reload();
        }
    }
}

TEST_P(driver_conversion_powercut, every_write_point_recovers_the_original) {
    cut_every_write(GetParam(), 1);
}

// The same cuts on disks with a volatile write cache (this boot's and every
// later one's), two seeds per cut. The step is shorter than the uncached
// run's to keep the doubled rows affordable; every write point is still cut.
class driver_conversion_powercut_write_cache : public driver_conversion_powercut {
protected:
    void SetUp() override {
        driver_conversion_powercut::SetUp();
        write_cache_ = true;
        sim_->faults().set_write_cache(true);
    }
};

TEST_P(driver_conversion_powercut_write_cache, every_write_point_recovers_the_original) {
    cut_every_write(GetParam(), 2);
}

std::vector<CutCase> cut_cases() {
    std::vector<CutCase> out;
    for (ULONG part = 0; part < parts; ++part) {
        out.push_back({"encrypt", 1, N, {{R + 200, 60}}, {{R, N}}, part});
        out.push_back({"decrypt", 0, N, {{R + 50, 200}}, {}, part});
        out.push_back({"encrypt_vxfs", 1, N, {{R + 200, 60}}, {{R, N}}, part, true});
    }
    return out;
}

// Steps of 120 sectors: the reserved region R+100..R+119 still lies inside.
constexpr ULONG cached_count = 120;
static_assert(reserved_first + reserved_count <= R + cached_count);

std::vector<CutCase> cached_cut_cases() {
    std::vector<CutCase> out;
    for (ULONG part = 0; part < parts; ++part) {
        out.push_back({"encrypt", 1, cached_count, {{R + 60, 30}}, {{R, cached_count}}, part});
        out.push_back({"decrypt", 0, cached_count, {{R + 20, 80}}, {}, part});
    }
    return out;
}

// A step cut after its write-back, then the live recovery cut after each of
// its own sector writes, two seeds each, on cached disks: a fresh boot with
// the key must still bring back the plaintext and the runs of before.
TEST_F(driver_conversion_powercut_write_cache, every_write_point_of_the_recovery) {
    scene({{R + 60, 30}});
    const Runs before = runs();
    const Saved saved = save();
    const Bytes original = plain_;

    // The step's writes, then the recovery's after a cut before the commit.
    sim_->faults().clear_log();
    ASSERT_EQ(step(1, R, cached_count), 0u);
    const ULONG64 step_writes = logged_sector_writes();
    const auto interrupt = [&] {
        restore(saved);
        reload();
        sim_->faults().set_cut_seed(0);
        sim_->faults().set_write_budget(step_writes - 1);
        EXPECT_NE(step(1, R, cached_count), 0u);
        ASSERT_NO_FATAL_FAILURE(boot_again(false));
        ASSERT_EQ(pf_state(), 1);
        ASSERT_EQ(vxdrv_set_boot_key(0x12, ULONG(key_bytes.size()), key_bytes.data()), 0u);
        set_reserved({{reserved_first, reserved_count}});
    };
    ASSERT_NO_FATAL_FAILURE(interrupt());
    sim_->faults().clear_log();
    ASSERT_EQ(vxdrv_clear_power_fail(disk_), 0u);
    const ULONG64 writes = logged_sector_writes();
    ASSERT_GT(writes, 1u);

    for (ULONG64 n = 0; n <= writes; ++n) {
        for (ULONG64 seed = 2 * n + 1; seed <= 2 * n + 2; ++seed) {
            SCOPED_TRACE("recovery cut at n=" + std::to_string(n) + " of " +
                         std::to_string(writes) + ", cut seed " + std::to_string(seed));
            ASSERT_NO_FATAL_FAILURE(interrupt());
            sim_->faults().set_cut_seed(seed);
            sim_->faults().set_write_budget(n);
            EXPECT_EQ(vxdrv_clear_power_fail(disk_) == 0, n >= writes);
            ASSERT_NO_FATAL_FAILURE(boot_again(true));
            EXPECT_EQ(pf_state(), 0);
            EXPECT_EQ(runs(), before);
            set_reserved({{reserved_first, reserved_count}});
            plain_ = original;
            expect_plaintext("after the fresh boot");
            if (HasFailure()) return;
        }
    }
}

// A write acknowledged from the cache just before a step, and a cut in the
// step's write-back: the checksums describe what the medium holds, so the
// fresh boot turns the step back to the written data.
TEST_F(driver_conversion_powercut_write_cache, a_write_cached_before_the_step) {
    scene({{R + 60, 30}});
    const Runs before = runs();
    const Saved saved = save();
    const Bytes original = plain_;
    Bytes update(8 * S);
    for (std::size_t i = 0; i < update.size(); ++i) update[i] = UCHAR(i * 7 + 3);
    for (ULONG64 seed = 1; seed <= 2; ++seed) {
        SCOPED_TRACE("cut seed " + std::to_string(seed));
        restore(saved);
        reload();
        Bytes written = update;
        ASSERT_EQ(filtered(IRP_MJ_WRITE, R + 10, written), STATUS_SUCCESS);
        ASSERT_GT(sim_->faults().cached_sectors(), 0u);
        sim_->faults().set_cut_seed(seed);
        sim_->faults().set_write_budget(8 + 1 + 40);  // in the write-back
        EXPECT_NE(step(1, R, cached_count), 0u);
        ASSERT_NO_FATAL_FAILURE(boot_again(true));
        EXPECT_EQ(pf_state(), 0);
        EXPECT_EQ(runs(), before);
        set_reserved({{reserved_first, reserved_count}});
        plain_ = original;
        std::memcpy(&plain_[(R + 10 - model_first) * S], update.data(), update.size());
        expect_plaintext("after the fresh boot");
    }
}

std::string cut_case_name(const ::testing::TestParamInfo<CutCase>& info) {
    return std::string(info.param.name) + "_" + std::to_string(info.param.part);
}

INSTANTIATE_TEST_SUITE_P(rows, driver_conversion_powercut, ::testing::ValuesIn(cut_cases()),
                         cut_case_name);
INSTANTIATE_TEST_SUITE_P(rows, driver_conversion_powercut_write_cache,
                         ::testing::ValuesIn(cached_cut_cases()), cut_case_name);

}  // namespace
