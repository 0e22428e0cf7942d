// The read and write path through a disk filter: what reaches the image,
// what the caller gets back, requests held during a conversion step, the
// sector locator, the refusals that keep clear data off encrypted runs, the
// remove lock kept until completion, and concurrent traffic against a model.
// Expected ciphertext comes from the stand-in engine, never from the driver.

#include "readwrite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "machine/sector_store.h"
#include "pnp_test_helpers.h"
#include "reference_cipher_test_helper.h"
#include "support/driver_fixture.h"
#include "support/pending_transfer.h"
#include "utils.h"
#include "worker_pool_test_helpers.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<UCHAR>;
using pnp_test::ThreadCall;

// S has 32 bits, so an offset past 4 GiB needs a 64-bit factor: ULONG64 first times S is computed
// in 64 bits, while an int literal times S is not.
constexpr ULONG S = VXDRV_SECTOR_SIZE;

// Byte i is seed + i * 7 + i / S, cut to 8 bits. With 512-byte sectors the i * 7 part repeats
// exactly from sector to sector, so i / S is what tells sectors apart: sector 4 of pattern(16,
// 0x21) begins with 0x25. Sectors 256 apart are equal again.
Bytes pattern(std::size_t sectors, UCHAR seed) {
    Bytes data(sectors * S);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(seed + i * 7 + i / S);
    return data;
}

// `first` counts sectors from the start of `data`, not of the disk: with data that begins at disk
// sector 0x100, disk sector 0x105 is index 5. The range must lie inside `data`, as the iterators
// are not checked.
Bytes slice(const Bytes& data, std::size_t first, std::size_t count) {
    return Bytes(data.begin() + first * S, data.begin() + (first + count) * S);
}


// Drives the filter of disk 0 from above with real IRPs and looks at the simulated disk's store
// from below. The driver and the reference cipher share key_, so expected ciphertext is computed
// rather than written down. SetUp itself does not install the key; a test that needs crypting does
// so first.
class driver_readwrite : public DriverFixture {
protected:
    // A fatal failure here keeps the test body from running, so tests use disk_ without checking
    // it again.
    void SetUp() override {
        DriverFixture::SetUp();
        disk_ = filter(0);
        ASSERT_NE(disk_, nullptr);
        reference_ = std::make_unique<ReferenceCipher>(key_);
    }

    // Must hand the driver the same 32 bytes that SetUp gave the reference cipher. A failed ASSERT
    // returns from this helper but not from the test that called it.
    void install_key() { ASSERT_EQ(vxdrv_set_boot_key(0x12, 32, key_), 0u); }

    // A run is {first sector, count}, so {1000, 8} is sectors 1000 to 1007. A request copies the
    // runs at dispatch, so a change here affects requests dispatched afterwards.
    static void set_runs(vxdrv_device_extension* disk, SectorRuns runs) {
        set_disk_runs(disk, runs);
    }
    // Both fields change under one hold of the disk lock, so a dispatch cannot pair the old start
    // with the new count. A count of 0 means that no step is running. Requests already held stay
    // held until vxdrv_release_pending is called.
    static void set_conversion(vxdrv_device_extension* disk, ULONG64 first, ULONG count) {
        vxdrv_lock_disk(disk);
        disk->conversion_first = first;
        disk->conversion_count = count;
        vxdrv_unlock_disk(disk);
    }

    // The default length ~0u stands for the whole buffer; an explicit length may be shorter and
    // end inside a sector. The call waits for the final status, so a request that a gate or a
    // conversion step holds back must go through its own PendingTransfer, or the thread that
    // should free it would block here.
    NTSTATUS io(UCHAR major, LONG64 offset, Bytes& buffer, vxdrv_device_extension* disk = nullptr,
                ULONG length = ~0u) {
        PendingTransfer t;
        t.send((disk ? disk : disk_)->self, major, offset, buffer.data(),
               length == ~0u ? ULONG(buffer.size()) : length);
        return t.wait();
    }

    // Reads the store beneath the filter, so sectors of a run come back as ciphertext. `disk` is
    // the disk's number, not its extension. The check is an EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    Bytes image(ULONG disk, ULONG64 first, std::size_t count) {
        Bytes data(count * S);
        EXPECT_EQ(bus().disk(disk)->store().read(
                      first, std::span(reinterpret_cast<std::byte*>(data.data()), data.size())),
                  STATUS_SUCCESS);
        return data;
    }
    // Writes beneath the filter: the bytes land as given, with no crypting and no regard to runs
    // or a conversion step.
    void put_image(ULONG disk, ULONG64 first, const Bytes& data) {
        ASSERT_EQ(bus().disk(disk)->store().write(
                      first, std::span(reinterpret_cast<const std::byte*>(data.data()), data.size())),
                  STATUS_SUCCESS);
    }

    // `first` must be the absolute sector on the disk, since the block number comes from it.
    // `data` is taken by value, so the caller's plaintext is still there to compare with.
    Bytes crypt(Bytes data, ULONG64 first, WORD mode = 1) {
        return reference_->crypt(std::move(data), first, mode);
    }
    // `plain` as the image holds it with `runs` encrypted.
    Bytes on_disk(const Bytes& plain, ULONG64 first, SectorRuns runs) {
        return reference_->on_disk(plain, first, runs);
    }

    vxdrv_device_extension* disk_ = nullptr;
    // No test compares against fixed ciphertext, so these bytes can change freely as long as the
    // driver and the reference cipher both get them.
    UCHAR key_[32] = {0x3C, 0x11, 0x9A, 0x42, 0x07, 0xE1, 0x5D, 0x76, 0x28, 0xB3, 0x64,
                      0xF0, 0x1B, 0xC8, 0x95, 0x2E, 0x4A, 0x83, 0xD7, 0x6F, 0x10, 0xBE,
                      0x39, 0x52, 0xA4, 0xCD, 0x08, 0x77, 0xE6, 0x91, 0x2B, 0x5F};
    std::unique_ptr<ReferenceCipher> reference_;

    // Four threads, each on its own `span` sectors from `first`: the whole
    // span written, then `ops` writes of random bytes or reads of
    // `min_count` to `max_count` sectors at random places, each held against
    // a model of the plaintext. No transfer may fail and every read matches.
    void expect_traffic_matches_a_model(ULONG64 first, ULONG span, int ops, ULONG min_count,
                                        ULONG max_count, UCHAR pattern_seed, unsigned random_seed) {
        constexpr int threads = 4;
        std::vector<std::thread> workers;
        // A worker touches just its own element, so the counters need no lock; they are read after
        // the joins. The EXPECTs are left to the main thread.
        std::vector<int> mismatches(threads, 0), failures(threads, 0);
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                // The spans do not overlap, so one thread is the sole writer of its sectors and
                // its model needs no locking. With first 1000 and span 80, thread 2 has sectors
                // 1160 to 1239.
                const ULONG64 base = first + t * span;
                Bytes model = pattern(span, UCHAR(pattern_seed + t * 40));
                // The transfer gets a copy, so the model remains the plaintext whatever happens to
                // the buffer that was sent.
                Bytes whole = model;
                PendingTransfer initial;
                initial.send(disk_->self, IRP_MJ_WRITE, LONG64(base * S), whole.data(), span * S);
                // The whole span must be on the disk before the random operations start; a read of
                // a sector not yet written would return older contents and count as a mismatch.
                if (initial.wait() != STATUS_SUCCESS) ++failures[t];
                // The seeds are fixed, so a thread repeats the same operations from run to run;
                // how the threads interleave still varies.
                std::mt19937 random(random_seed + t);
                for (int op = 0; op < ops; ++op) {
                    // Both ends are included: 512 to 1200 gives 689 possible counts.
                    const ULONG count = min_count + random() % (max_count - min_count + 1);
                    // A count equal to the span leaves one place, at = 0. max_count must not
                    // exceed span: with count = span + 1 the divisor would be 0, and beyond that
                    // the unsigned subtraction wraps.
                    const ULONG at = random() % (span - count + 1);
                    Bytes buffer(count * S);
                    PendingTransfer transfer;
                    if (random() % 2) {
                        for (auto& b : buffer) b = UCHAR(random());
                        transfer.send(disk_->self, IRP_MJ_WRITE, LONG64((base + at) * S),
                                      buffer.data(), count * S);
                        if (transfer.wait() != STATUS_SUCCESS) ++failures[t];
                        // The model takes the bytes from the buffer after the write has ended. If
                        // the driver left ciphertext in the caller's buffer, the model would hold
                        // ciphertext and a later read of those sectors would not match.
                        std::memcpy(&model[at * S], buffer.data(), buffer.size());
                    } else {
                        transfer.send(disk_->self, IRP_MJ_READ, LONG64((base + at) * S),
                                      buffer.data(), count * S);
                        if (transfer.wait() != STATUS_SUCCESS) ++failures[t];
                        if (std::memcmp(&model[at * S], buffer.data(), buffer.size()) != 0)
                            ++mismatches[t];
                    }
                }
            });
        }
        // The joins must come before the counters are read: they order the workers' last
        // increments ahead of the checks below.
        for (auto& w : workers) w.join();
        for (int t = 0; t < threads; ++t) {
            EXPECT_EQ(failures[t], 0) << t;
            EXPECT_EQ(mismatches[t], 0) << t;
        }
    }
};

// ---- what reaches the disk and what comes back --------------------------------------

TEST_F(driver_readwrite, writes_and_reads_crypt_exactly_the_run_sectors) {
    install_key();
    const Bytes plain = pattern(16, 0x21);

    // The write covers sectors 256 to 271 and the run 1000 to 1007, so they have no sector in
    // common.
    set_runs(disk_, {{1000, 8}});
    Bytes buffer = plain;
    ASSERT_EQ(io(IRP_MJ_WRITE, 0x100 * S, buffer), STATUS_SUCCESS);
    EXPECT_EQ(image(0, 0x100, 16), plain) << "outside every run: byte for byte";
    EXPECT_EQ(buffer, plain);

    // The run is 0x104 to 0x10B inside a write of 0x100 to 0x10F, which leaves four clear sectors
    // on either side. An off-by-one at either run edge changes the image.
    set_runs(disk_, {{0x104, 8}});
    ASSERT_EQ(io(IRP_MJ_WRITE, 0x100 * S, buffer), STATUS_SUCCESS);
    EXPECT_EQ(image(0, 0x100, 16), on_disk(plain, 0x100, {{0x104, 8}}));
    EXPECT_EQ(buffer, plain) << "the caller's buffer stays clear";

    Bytes read_back(16 * S, 0);
    ASSERT_EQ(io(IRP_MJ_READ, 0x100 * S, read_back), STATUS_SUCCESS);
    EXPECT_EQ(read_back, plain);

    // Two runs with a gap: one algorithm call for each overlap.
    set_runs(disk_, {{0x102, 3}, {0x108, 3}});
    // The counter also holds the calls made so far in this test, so the difference is what counts.
    // Two overlaps of three sectors must give 2 calls, not one for each of the six sectors.
    const std::size_t calls = cipher().calls(machine::AlgEntry::crypt_blocks);
    ASSERT_EQ(io(IRP_MJ_WRITE, 0x100 * S, buffer), STATUS_SUCCESS);
    EXPECT_EQ(cipher().calls(machine::AlgEntry::crypt_blocks) - calls, 2u);
    EXPECT_EQ(image(0, 0x100, 16), on_disk(plain, 0x100, {{0x102, 3}, {0x108, 3}}));
    EXPECT_EQ(image(0, 0x105, 3), slice(plain, 5, 3)) << "the gap is untouched";
}

// A write longer than the slices the shadow copy is crypted in, with run
// edges inside a slice and on a slice boundary.
TEST_F(driver_readwrite, a_long_write_across_run_edges_crypts_only_the_run_sectors) {
    install_key();
    const Bytes plain = pattern(200, 0x5A);
    // Counted from the start of the write, the runs cover sectors 30 to 63 and 128 to 177. The
    // edges at 64 and 128 are multiples of 16, those at 30 and 178 are not.
    const SectorRuns runs = {{0x1000 + 30, 34}, {0x1000 + 128, 50}};
    set_runs(disk_, runs);
    Bytes buffer = plain;
    ASSERT_EQ(io(IRP_MJ_WRITE, 0x1000 * S, buffer), STATUS_SUCCESS);
    EXPECT_EQ(buffer, plain);
    EXPECT_EQ(image(0, 0x1000, 200), on_disk(plain, 0x1000, runs));
    Bytes read_back(200 * S, 0);
    ASSERT_EQ(io(IRP_MJ_READ, 0x1000 * S, read_back), STATUS_SUCCESS);
    EXPECT_EQ(read_back, plain);
}

// The block number must come from the absolute sector, not from the place within a run. Sector 50
// opens the run on disk 0 but is the third sector of the run on disk 1, so numbering from the
// run's start would give two different images.
TEST_F(driver_readwrite, same_key_same_sector_same_ciphertext_on_two_disks) {
    install_key();
    ASSERT_EQ(attach(1, standard_layout()), STATUS_SUCCESS);
    vxdrv_device_extension* second = filter(1);
    ASSERT_NE(second, nullptr);
    set_runs(disk_, {{50, 4}});
    set_runs(second, {{48, 8}});
    const Bytes plain = pattern(4, 0x90);
    Bytes a = plain, b = plain;
    ASSERT_EQ(io(IRP_MJ_WRITE, 50 * S, a), STATUS_SUCCESS);
    ASSERT_EQ(io(IRP_MJ_WRITE, 50 * S, b, second), STATUS_SUCCESS);
    EXPECT_EQ(image(0, 50, 4), image(1, 50, 4));
    // Equal images alone would also come from two writes that went down in clear; the comparison
    // with the reference rules that out.
    EXPECT_EQ(image(0, 50, 4), crypt(plain, 50));
}

// The block number is the low 32 bits of the sector, so it wraps in the middle of this one run.
// The byte offset is 2^41 - 1024, which also shows that offsets keep their upper half on the way
// down.
TEST_F(driver_readwrite, sectors_past_2_to_the_32_use_the_wrapped_block_number) {
    install_key();
    machine::DiskSpec spec;
    spec.number = 2;
    // The store has to reach beyond sector 2^32 + 1, the last one written here; otherwise the disk
    // itself would refuse the transfer.
    spec.backing = machine::make_memory_store(ULONG64(1) << 33);
    ASSERT_EQ(bus().attach_disk(std::move(spec)), STATUS_SUCCESS);
    vxdrv_device_extension* big = filter(2);
    ASSERT_NE(big, nullptr);
    const ULONG64 first = (ULONG64(1) << 32) - 2;
    set_runs(big, {{first, 4}});
    const Bytes plain = pattern(4, 0x05);
    Bytes buffer = plain;
    ASSERT_EQ(io(IRP_MJ_WRITE, LONG64(first * S), buffer, big), STATUS_SUCCESS);
    EXPECT_EQ(image(2, first, 4), crypt(plain, first)) << "blocks FFFFFFFE, FFFFFFFF, 0, 1";
    Bytes back(4 * S);
    ASSERT_EQ(io(IRP_MJ_READ, LONG64(first * S), back, big), STATUS_SUCCESS);
    EXPECT_EQ(back, plain);
}

// ---- refusals and failures -----------------------------------------------------------

TEST_F(driver_readwrite, refusals_keep_clear_data_off_encrypted_runs) {
    // The image starts as 0xEE and the caller's buffer as the pattern, so it shows which of the
    // two a sector or a buffer holds afterwards.
    const Bytes sentinel(8 * S, 0xEE), plain = pattern(8, 0x61);
    struct Case {
        const char* name;
        bool key;
        UCHAR major;
        // The offset is in bytes and need not be a multiple of S. 199 * S + 256 with length S
        // covers the second half of sector 199 and the first half of 200, so it touches the run at
        // 200 although it begins before it.
        LONG64 offset;
        ULONG length;
        std::size_t fail_crypt;  // nth block-crypt call fails
        NTSTATUS status;
        // Whether the simulated disk must have seen the request. It is independent of the status:
        // a read whose decryption fails has been to the disk already, and some refusals are the
        // disk's own.
        bool sent_down;
    } cases[] = {
        {"no key, write into a run", false, IRP_MJ_WRITE, 200 * S, 8 * S, 0,
         STATUS_DEVICE_NOT_READY, false},
        {"no key, write outside runs", false, IRP_MJ_WRITE, 300 * S, 8 * S, 0, STATUS_SUCCESS,
         true},
        {"no key, read of a run passes raw", false, IRP_MJ_READ, 200 * S, 8 * S, 0,
         STATUS_SUCCESS, true},
        {"encryption fails", true, IRP_MJ_WRITE, 200 * S, 8 * S, 1, STATUS_DEVICE_DATA_ERROR,
         false},
        {"decryption fails", true, IRP_MJ_READ, 200 * S, 8 * S, 1, STATUS_DEVICE_DATA_ERROR, true},
        {"offset off a sector, in a run", true, IRP_MJ_WRITE, 200 * S + 100, 4 * S, 0,
         STATUS_INVALID_PARAMETER, false},
        {"length off a sector, in a run", true, IRP_MJ_READ, 200 * S, 3 * S + 1, 0,
         STATUS_INVALID_PARAMETER, false},
        {"half sectors across a run's start", true, IRP_MJ_WRITE, 199 * S + 256, S, 0,
         STATUS_INVALID_PARAMETER, false},
        {"off a sector, outside runs", true, IRP_MJ_WRITE, 300 * S + 100, 4 * S, 0,
         STATUS_INVALID_PARAMETER /* the disk's own answer */, true},
        {"past the disk's end", true, IRP_MJ_READ, LONG64(disk_sectors - 4) * S, 8 * S, 0,
         STATUS_INVALID_PARAMETER /* the disk's own answer */, true},
    };
    set_runs(disk_, {{200, 8}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A length of 0 leaves the driver without a key. The rows switch between the two states,
        // so the key is set anew for each of them.
        ASSERT_EQ(vxdrv_set_boot_key(0x12, c.key ? 32 : 0, key_), 0u);
        put_image(0, 200, sentinel);
        put_image(0, 300, sentinel);
        if (c.fail_crypt)
            cipher().fail_nth(machine::AlgEntry::crypt_blocks, c.fail_crypt, false, 0xA1000009);
        // Cleared after the setup of the row, so that what the log holds below belongs to this
        // row's request.
        bus().disk(0)->faults().clear_log();
        Bytes buffer = plain;
        EXPECT_EQ(io(c.major, c.offset, buffer, nullptr, c.length), c.status);
        // Disarms the injected failure, so that one which was not used up cannot hit the next row.
        cipher().fail_nth(machine::AlgEntry::crypt_blocks, 0);
        EXPECT_EQ(!bus().disk(0)->faults().log().empty(), c.sent_down);
        if (c.major == IRP_MJ_WRITE) {
            EXPECT_EQ(buffer, plain);
        }
        // Applies to refused writes: the run must still hold the sentinel, with neither clear nor
        // half-crypted sectors in it.
        if (c.major == IRP_MJ_WRITE && !c.sent_down) {
            EXPECT_EQ(image(0, 200, 8), sentinel);
        }
        // The one row that gets here is the read without a key. The buffer held the pattern
        // before, so finding the sentinel shows that the raw sectors were delivered.
        if (c.major == IRP_MJ_READ && c.status == STATUS_SUCCESS) {
            EXPECT_EQ(buffer, sentinel);
        }
        // Whatever the outcome, the request must have left the in-flight list. One left behind
        // would make vxdrv_range_conflicts report its sectors as busy from then on.
        vxdrv_lock_disk(disk_);
        EXPECT_EQ(disk_->in_flight, nullptr);
        vxdrv_unlock_disk(disk_);
    }
    EXPECT_EQ(image(0, 300, 8), sentinel) << "the last row never reached the image";
}

// The failing step differs from row to row, but the outcome must not: the same status, zero bytes
// reported, nothing sent down and both request lists empty.
TEST_F(driver_readwrite, resource_failures_complete_with_nothing_left_behind) {
    install_key();
    set_runs(disk_, {{200, 8}});
    struct Case {
        const char* name;
        UCHAR major;
        // The counts follow the order of the driver's allocations: the first with its tag is the
        // request record, the second the shadow buffer. Another tagged allocation ahead of these
        // would make a row fail a different step than its name says.
        void (*inject)(nt::Kernel&);
    } cases[] = {
        {"no request record", IRP_MJ_READ,
         [](nt::Kernel& k) { k.pool().fail_nth(VXDRV_POOL_TAG, 1); }},
        {"no shadow buffer", IRP_MJ_WRITE,
         [](nt::Kernel& k) { k.pool().fail_nth(VXDRV_POOL_TAG, 2); }},
        {"no shadow MDL", IRP_MJ_WRITE,
         [](nt::Kernel& k) { k.faults().allocate_mdl.fail_nth(1); }},
        {"shadow pages not locked", IRP_MJ_WRITE,
         [](nt::Kernel& k) { k.faults().probe_and_lock.fail_nth(1); }},
        {"caller's buffer not mapped", IRP_MJ_READ,
         [](nt::Kernel& k) { k.faults().map_locked_pages.fail_nth(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer = pattern(8, 1);
        PendingTransfer t;
        KeInitializeEvent(&t.done, NotificationEvent, FALSE);
        LARGE_INTEGER at;
        at.QuadPart = 200 * S;
        // The IRP is built before the fault is armed. Building it may itself allocate and lock an
        // MDL for the caller's buffer, which would use up a failure meant for the driver.
        PIRP irp = IoBuildSynchronousFsdRequest(c.major, disk_->self, buffer.data(), 8 * S, &at,
                                                &t.done, &t.io);
        ASSERT_NE(irp, nullptr);
        bus().disk(0)->faults().clear_log();
        c.inject(kernel());
        t.sent = IoCallDriver(disk_->self, irp);
        EXPECT_EQ(t.wait(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(t.io.Information, 0u);
        EXPECT_TRUE(bus().disk(0)->faults().log().empty());
        vxdrv_lock_disk(disk_);
        EXPECT_EQ(disk_->in_flight, nullptr);
        EXPECT_EQ(disk_->held, nullptr);
        vxdrv_unlock_disk(disk_);
    }
}

// A length beyond the caller's buffer would have the shadow copy and the
// crypt read and write past it.
TEST_F(driver_readwrite, a_length_beyond_the_buffer_is_refused) {
    install_key();
    set_runs(disk_, {{200, 8}});
    for (UCHAR major : {UCHAR(IRP_MJ_READ), UCHAR(IRP_MJ_WRITE)}) {
        SCOPED_TRACE(int(major));
        Bytes buffer = pattern(2, 9);
        PendingTransfer t;
        KeInitializeEvent(&t.done, NotificationEvent, FALSE);
        LARGE_INTEGER at;
        at.QuadPart = 200 * S;
        // The IRP is built for two sectors, so its MDL describes just those. Raising the length
        // afterwards produces the disagreement between length and buffer that the driver has to
        // notice.
        PIRP irp = IoBuildSynchronousFsdRequest(major, disk_->self, buffer.data(), 2 * S, &at,
                                                &t.done, &t.io);
        ASSERT_NE(irp, nullptr);
        // IoCallDriver has not advanced the stack yet, so the next location is the one the filter
        // will see. Read and Write keep Length in the same place, so this line serves both
        // directions.
        IoGetNextIrpStackLocation(irp)->Parameters.Read.Length = 8 * S;
        bus().disk(0)->faults().clear_log();
        t.sent = IoCallDriver(disk_->self, irp);
        EXPECT_EQ(t.wait(), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(bus().disk(0)->faults().log().empty());
        EXPECT_EQ(buffer, pattern(2, 9));
    }
}

// ---- holds during a conversion step ----------------------------------------------------

TEST_F(driver_readwrite, requests_touching_the_conversion_range_wait_for_it) {
    install_key();
    // Index i of the pattern is disk sector 10 + i, so the 40 sectors fill 10 to 49. The slice
    // indices below are disk sectors less 10.
    const Bytes plain = pattern(40, 0x33);
    put_image(0, 10, plain);  // all clear before the step
    set_runs(disk_, {});
    // The step covers sectors 20 to 29. A zero-length request at 30 still counts as touching it,
    // because both ends are included for such a request; a read that ends with sector 19 does not.
    set_conversion(disk_, 20, 10);

    struct Held {
        LONG64 first;
        ULONG sectors;
        bool held;
    } requests[] = {
        {25, 4, true},   // inside
        {10, 10, false}, // ends where the range begins
        {30, 0, true},   // zero length at the range's end
        {18, 4, true},   // across its start
        {31, 0, false},  // zero length past it
    };
    std::vector<Bytes> buffers;
    // A zero-length request still gets one sector of memory, so that its buffer pointer is a real
    // address.
    for (const Held& r : requests) buffers.emplace_back(std::max<ULONG>(r.sectors, 1) * S, 0);
    // Sized once and not grown afterwards: a request in flight points at the event inside its
    // element, and a reallocation would move it.
    std::vector<PendingTransfer> transfers(std::size(requests));
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        SCOPED_TRACE(i);
        transfers[i].send(disk_->self, IRP_MJ_READ, requests[i].first * S, buffers[i].data(),
                          requests[i].sectors * S);
        // A state of 0 means not signalled, so the request is still held. The others must have
        // completed by the time send returns.
        EXPECT_EQ(KeReadStateEvent(&transfers[i].done) == 0, requests[i].held);
    }
    EXPECT_EQ(buffers[1], slice(plain, 0, 10));

    // The step encrypts 20..29 meanwhile; the held reads see its result.
    put_image(0, 20, crypt(slice(plain, 10, 10), 20));
    // The image and the runs are brought up to date before the range is cleared. With the range
    // cleared first, a new read could pass with the old runs and return ciphertext.
    set_runs(disk_, {{20, 10}});
    bus().disk(0)->faults().clear_log();
    // The range must be cleared before the release. The held requests go through vxdrv_read_write
    // again and would be held once more by a range that is still set.
    set_conversion(disk_, 0, 0);
    vxdrv_release_pending(disk_);

    EXPECT_EQ(transfers[0].wait(), STATUS_SUCCESS);
    EXPECT_EQ(buffers[0], slice(plain, 15, 4));
    EXPECT_EQ(transfers[3].wait(), STATUS_SUCCESS);
    // Sectors 18 and 19 are clear, 20 and 21 encrypted by now. The right plaintext for all four
    // shows that the resent read uses the runs as they are now, not as they were when it was first
    // sent.
    EXPECT_EQ(buffers[3], slice(plain, 8, 4));
    transfers[2].wait();  // the disk's answer to a zero-length read
    const auto log = bus().disk(0)->faults().log();
    // The log was cleared before the release, so the two reads that were not held are missing from
    // it; the zero-length request is one of the three.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].first, 25u) << "served in arrival order";
    EXPECT_EQ(log[1].first, 30u);
    EXPECT_EQ(log[2].first, 18u);

    // With no step running nothing is held.
    set_conversion(disk_, 25, 0);
    Bytes one(S);
    EXPECT_EQ(io(IRP_MJ_READ, 25 * S, one), STATUS_SUCCESS);
}

TEST_F(driver_readwrite, range_conflicts_while_a_read_is_in_flight) {
    machine::SimDisk& simulated = *bus().disk(0);
    // The gate stops reads at the simulated disk, which keeps the request in flight for as long as
    // the test needs it.
    const int gate = simulated.faults().add_gate(
        [](const machine::DiskRequest& r) { return r.op == machine::DiskOp::read; });
    Bytes buffer(4 * S);
    PendingTransfer t;
    t.send(disk_->self, IRP_MJ_READ, 100 * S, buffer.data(), 4 * S);
    ASSERT_EQ(t.sent, STATUS_PENDING);
    // The read occupies sectors 100 to 103. A range of 4 from 96 ends just before it and one from
    // 104 starts just after, so neither conflicts. A count of 0 does not conflict even at 101,
    // inside the read.
    struct Case {
        ULONG64 first;
        ULONG count;
        ULONG status;
    } cases[] = {{102, 1, 0xE0020016}, {96, 4, 0}, {104, 8, 0}, {90, 20, 0xE0020016}, {101, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        // vxdrv_range_conflicts walks the in-flight list and relies on its caller to hold the disk
        // lock.
        vxdrv_lock_disk(disk_);
        EXPECT_EQ(vxdrv_range_conflicts(disk_, c.first, c.count), c.status);
        vxdrv_unlock_disk(disk_);
    }
    ASSERT_TRUE(simulated.release_gate(gate));
    EXPECT_EQ(t.wait(), STATUS_SUCCESS);
    vxdrv_lock_disk(disk_);
    // The query that conflicted above now returns 0: by the time the caller sees the read
    // complete, its request has been unlinked.
    EXPECT_EQ(vxdrv_range_conflicts(disk_, 102, 1), 0u);
    vxdrv_unlock_disk(disk_);
}

// The remove lock stays held from dispatch to completion, not to dispatch's return.
TEST_F(driver_readwrite, a_pending_read_keeps_the_remove_lock_until_it_completes) {
    machine::SimDisk& simulated = *bus().disk(0);
    const int gate = simulated.faults().add_gate(
        [](const machine::DiskRequest& r) { return r.op == machine::DiskOp::read; });
    Bytes buffer(S);
    PendingTransfer t;
    t.send(disk_->self, IRP_MJ_READ, 0, buffer.data(), S);
    ASSERT_EQ(t.sent, STATUS_PENDING);

    int tag = 0;
    // IoReleaseRemoveLockAndWait gives back the caller's own hold and then blocks until the other
    // holds are gone, so it has to acquire first. It also closes the lock to new acquisitions,
    // which is why no more requests go to this disk afterwards. It runs on its own thread because
    // this one has to open the gate.
    ThreadCall waiter([&] {
        NTSTATUS status = IoAcquireRemoveLock(&disk_->remove_lock, &tag);
        if (NT_SUCCESS(status)) IoReleaseRemoveLockAndWait(&disk_->remove_lock, &tag);
        return status;
    });
    ASSERT_TRUE(waiter.started());
    EXPECT_FALSE(waiter.finishes_within(200ms)) << "the pending read holds the lock";
    ASSERT_TRUE(simulated.release_gate(gate));
    EXPECT_EQ(t.wait(), STATUS_SUCCESS);
    ASSERT_TRUE(waiter.finishes_within(5s));
    EXPECT_EQ(waiter.status(), STATUS_SUCCESS);
}

// ---- the sector locator ----------------------------------------------------------------

TEST_F(driver_readwrite, locator_records_markers_of_the_watched_disks) {
    ASSERT_EQ(attach(1, standard_layout()), STATUS_SUCCESS);
    Bytes marker_pattern = pattern(1, 0x70);
    // The u32 index takes the last four bytes of the sector, 508 to 511; the rest is the pattern
    // that the locator compares.
    auto marker = [&](ULONG index) {
        Bytes m = marker_pattern;
        std::memcpy(&m[508], &index, 4);
        return m;
    };
    Bytes on_disk_0;
    // These become sectors 400 to 403. Index 5 occurs in 400 and 403, so its entry must end with
    // 403; index 9 is in 402; 128 is the first value out of range.
    for (ULONG index : {5u, 128u, 9u, 5u}) {
        Bytes m = marker(index);
        on_disk_0.insert(on_disk_0.end(), m.begin(), m.end());
    }
    put_image(0, 400, on_disk_0);
    put_image(1, 400, on_disk_0);

    struct Case {
        const char* name;
        ULONG watched;
        ULONG read_disk;
        bool recorded;
    } cases[] = {
        {"armed for disk 1, disk 0 read", 1, 0, false},
        {"armed for disk 1, disk 1 read", 1, 1, true},
        {"every disk", 0xFFFFFFFF, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The arming flag, the watched disk, the pattern and the entries are set under one hold of
        // the driver-wide lock. It must be released before the read, because the scan takes the
        // same lock.
        vxdrv_lock_global();
        vxdrv_globals.locator_armed = 1;
        vxdrv_globals.locator_disk = c.watched;
        std::memcpy(vxdrv_globals.locator_pattern, marker_pattern.data(), S);
        vxdrv_globals.locator_pattern[508] = 0x42;  // never compared
        // 0xFFFF marks an entry as not found. Without the reset, sightings from the previous row
        // would still be there.
        for (auto& entry : vxdrv_globals.located) entry = {0xFFFF, 0};
        vxdrv_unlock_global();

        Bytes buffer(4 * S);
        ASSERT_EQ(io(IRP_MJ_READ, 400 * S, buffer, filter(c.read_disk)), STATUS_SUCCESS);
        vxdrv_lock_global();
        // Copied while the lock is held, so that the checks below can run without it.
        const std::vector<VXDRV_located_sector> located(std::begin(vxdrv_globals.located),
                                                        std::end(vxdrv_globals.located));
        vxdrv_unlock_global();
        if (c.recorded) {
            EXPECT_EQ(located[5].disk, c.read_disk);
            EXPECT_EQ(located[5].sector, 403u) << "a later sighting overwrites";
            EXPECT_EQ(located[9].sector, 402u);
        } else {
            EXPECT_EQ(located[5].disk, 0xFFFFu);
        }
        EXPECT_EQ(located[0].disk, 0xFFFFu) << "index 128 is not taken as 0";
        // Nor may index 128 be clamped to the last entry, 127.
        EXPECT_EQ(located[127].disk, 0xFFFFu);
    }
}

// ---- large requests: slices crypted by the crypt workers -------------------------------

// Requests of VXDRV_POOL_MIN_SECTORS and more are cut into slices that the
// workers and the submitting (or completing) thread crypt. The bytes must
// be the sector-by-sector reference's, with run edges inside slices and on
// their boundaries, whichever thread ends the read, and the same just
// below the threshold; a slice that fails fails the request as a whole.
TEST_F(driver_readwrite, large_requests_crypted_in_slices_give_the_reference_bytes) {
    install_key();
    // Without workers the requests would still be crypted, but on a single thread, and the sharing
    // would go untested.
    ASSERT_GT(vxdrv_worker_count(), 0u);
    constexpr ULONG64 base = 0x2000;
    // Relative to base the runs are 5 to 104, 160 to 175 and 300 to 2099, with clear gaps between
    // them.
    const SectorRuns runs = {{base + 5, 100}, {base + 160, 16}, {base + 300, 1800}};
    set_runs(disk_, runs);
    const struct {
        const char* name;
        ULONG64 first;
        // With 1024 sectors (512 KiB) as the least size that is shared out, the odd length is 1777
        // sectors and reaches from base + 1 to base + 1777, across all three runs.
        ULONG count;
        bool async;
    } cases[] = {
        {"just below the threshold, a run edge inside", base, VXDRV_POOL_MIN_SECTORS - 1, false},
        {"an odd length across three runs", base + 1, VXDRV_POOL_MIN_SECTORS + 753, false},
        {"from a gap, completed on the disk's thread", base + 200, 2 * VXDRV_POOL_MIN_SECTORS, true},
        {"run edges on 16-sector boundaries", base + 144, VXDRV_POOL_MIN_SECTORS, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus().disk(0)->faults().set_async_completion(c.async);
        const Bytes plain = pattern(c.count, UCHAR(c.first));
        Bytes buffer = plain;
        ASSERT_EQ(io(IRP_MJ_WRITE, LONG64(c.first * S), buffer), STATUS_SUCCESS);
        EXPECT_EQ(buffer, plain);
        EXPECT_EQ(image(0, c.first, c.count), on_disk(plain, c.first, runs));
        Bytes back(c.count * S);
        ASSERT_EQ(io(IRP_MJ_READ, LONG64(c.first * S), back), STATUS_SUCCESS);
        EXPECT_EQ(back, plain);
    }

    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "completed on the disk's thread" : "completed on the caller's");
        bus().disk(0)->faults().set_async_completion(async);
        // This range, base + 300 to base + 1323, lies wholly inside the third run, so each slice
        // has sectors to crypt and the injected failure is sure to be met.
        const Bytes before = image(0, base + 300, VXDRV_POOL_MIN_SECTORS);
        Bytes buffer = pattern(VXDRV_POOL_MIN_SECTORS, 9);
        // Failing the second call rather than the first lets another part of the same request
        // succeed, and the request must fail all the same.
        cipher().fail_nth(machine::AlgEntry::crypt_blocks, 2);
        EXPECT_EQ(io(IRP_MJ_WRITE, LONG64((base + 300) * S), buffer), STATUS_DEVICE_DATA_ERROR);
        EXPECT_EQ(image(0, base + 300, VXDRV_POOL_MIN_SECTORS), before) << "nothing went down";
        // Armed again because the failed write has used up the first one. The read reaches the
        // disk and fails on the way up.
        cipher().fail_nth(machine::AlgEntry::crypt_blocks, 2);
        EXPECT_EQ(io(IRP_MJ_READ, LONG64((base + 300) * S), buffer), STATUS_DEVICE_DATA_ERROR);
        vxdrv_lock_disk(disk_);
        // The list must be empty on whichever thread the request ended, that of the caller, the
        // disk or a worker.
        EXPECT_EQ(disk_->in_flight, nullptr);
        vxdrv_unlock_disk(disk_);
    }
}

// A large request planned while every processor the pool could hand it
// is busy is crypted whole on its own thread (the submitter's, or for a
// read the disk's completion thread): the same bytes as when the workers
// share it, across run edges, and as the sector-by-sector reference.
TEST_F(driver_readwrite, large_requests_on_a_busy_pool_stay_whole_with_the_same_bytes) {
    install_key();
    constexpr ULONG64 base = 0x3000;
    const SectorRuns runs = {{base + 7, 500}, {base + 900, 2000}};
    set_runs(disk_, runs);
    const struct {
        const char* name;
        ULONG64 first;
        ULONG count;
    } cases[] = {
        {"a run ends inside, the next starts inside", base, 2 * VXDRV_POOL_MIN_SECTORS},
        {"from inside a run past its end", base + 400, VXDRV_POOL_MIN_SECTORS + 3},
    };
    // The plan depends on how busy the pool is at that moment, so the first pass has to begin with
    // idle workers to get more than one slice.
    ASSERT_TRUE(pool_test::all_workers_idle());
    std::vector<Bytes> shared;
    for (const auto& c : cases) {
        vxdrv_crypt_job plan{};
        vxdrv_plan_job(&plan, c.count);
        // With a single processor a plan of one slice is legitimate, so the check is skipped
        // there.
        if (KeNumberProcessors > 1) {
            EXPECT_GT(plan.slices, 1u) << c.name;
        }
        Bytes buffer = pattern(c.count, UCHAR(c.first >> 3));
        ASSERT_EQ(io(IRP_MJ_WRITE, LONG64(c.first * S), buffer), STATUS_SUCCESS);
        // Saved right after its own write, because the two cases overlap from base + 400 on and
        // the next write changes those sectors.
        shared.push_back(image(0, c.first, c.count));
    }

    // Keeps the workers busy until the end of the test, so the plans and transfers below all meet
    // a busy pool.
    pool_test::PoolHold hold;
    ASSERT_TRUE(hold.holding());
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "read completed on the disk's thread" : "read completed on the caller's");
        bus().disk(0)->faults().set_async_completion(async);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(c.name);
            vxdrv_crypt_job plan{};
            vxdrv_plan_job(&plan, c.count);
            EXPECT_EQ(plan.slices, 1u);
            // The seed must be the one used in the first pass, or the image could not equal
            // shared[i].
            const Bytes plain = pattern(c.count, UCHAR(c.first >> 3));
            // Wipes what the earlier pass left. Otherwise a write that never reached the disk
            // would still find the expected bytes in the image.
            put_image(0, c.first, Bytes(c.count * S, 0xEE));
            Bytes buffer = plain;
            ASSERT_EQ(io(IRP_MJ_WRITE, LONG64(c.first * S), buffer), STATUS_SUCCESS);
            EXPECT_EQ(buffer, plain);
            EXPECT_EQ(image(0, c.first, c.count), shared[i]) << "as the workers wrote it";
            EXPECT_EQ(image(0, c.first, c.count), on_disk(plain, c.first, runs));
            Bytes back(c.count * S);
            ASSERT_EQ(io(IRP_MJ_READ, LONG64(c.first * S), back), STATUS_SUCCESS);
            EXPECT_EQ(back, plain);
        }
    }
}

// Many large requests in flight at once, their reads all ended on the
// disk's one completion thread, against a model of the plaintext.
TEST_F(driver_readwrite, concurrent_large_requests_match_a_model_of_the_plaintext) {
    install_key();
    // The four spans are 3000 to 7799 in steps of 1200. The third, 5400 to 6599, contains the gap
    // from 5900 to 5999, and the fourth runs past the end of the second run at 6999, so both have
    // clear and encrypted sectors.
    set_runs(disk_, {{3000, 2900}, {6000, 1000}});
    bus().disk(0)->faults().set_async_completion(true);
    // 512 sectors to the whole span: requests the crypt workers share.
    expect_traffic_matches_a_model(3000, 1200, 11, 512, 1200, 3, 77);
    // A filter that crypted in neither direction would satisfy the model as well. Comparing sector
    // 4000 with the ciphertext of what was read shows that it is encrypted on the disk.
    Bytes last(S);
    ASSERT_EQ(io(IRP_MJ_READ, 4000 * S, last), STATUS_SUCCESS);
    EXPECT_EQ(image(0, 4000, 1), crypt(last, 4000));
}

// ---- concurrency ------------------------------------------------------------------------

TEST_F(driver_readwrite, concurrent_traffic_matches_a_model_of_the_plaintext) {
    install_key();
    // The spans of 80 start at 1000, 1080, 1160 and 1240. The first run crosses from the first
    // span into the second and the run at 1150 from the second into the third, so neighbouring
    // threads work in the same run at once.
    set_runs(disk_, {{1010, 100}, {1150, 30}, {1250, 2}});
    bus().disk(0)->faults().set_async_completion(true);
    expect_traffic_matches_a_model(1000, 80, 150, 1, 8, 0, 1234);
    // And what reached the disk is the ciphertext of the runs' sectors.
    Bytes last(S);
    // Sector 1020 lies in the first run and in the first thread's span. Its final contents are
    // random, so the expected ciphertext is derived from what the read returns.
    ASSERT_EQ(io(IRP_MJ_READ, 1020 * S, last), STATUS_SUCCESS);
    EXPECT_EQ(image(0, 1020, 1), crypt(last, 1020));
}

}  // namespace
