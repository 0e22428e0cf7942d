// Crash-dump support: which DumpSupport values learn and hook the dump
// driver, the slots of successive dump stacks, the wrapped dump routines
// writing through the dump port stand-in to the disk image, and the
// callbacks handed to kernel callers. Expected ciphertext comes from the
// stand-in engine or from the filter's own write path, never from the dump code.

#include "hiber.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "bootkey.h"
#include "machine/sector_store.h"
#include "nt/callback_table.h"
#include "reference_cipher_test_helper.h"
#include "support/driver_fixture.h"
#include "utils.h"
#include "vaultrix/le_bytes.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

using Bytes = std::vector<UCHAR>;
// Sector numbers in these tests count from the start of the disk unless a comment says partition;
// multiplying by S turns them into the byte offsets that the dump routines and IRPs take.
constexpr ULONG S = VXDRV_SECTOR_SIZE;
constexpr ULONG64 partition_first = 2048;  // partition 1 of the standard layout

// Byte i is seed + 7i + i / S cut to eight bits, so seed 0x40 starts 0x40, 0x47, 0x4E. The 7i term
// repeats every 256 bytes; i / S shifts each following sector by one more, so neighbouring sectors
// differ and data landing in the wrong sector shows up in a comparison.
Bytes pattern(std::size_t sectors, UCHAR seed) {
    Bytes data(sectors * S);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(seed + i * 7 + i / S);
    return data;
}

// An MDL over a buffer the test owns, mapped as non-paged pool.
struct BufferMdl {
    PMDL mdl = nullptr;
    // The MDL keeps the vector's data pointer, so the vector must outlive this object and must not
    // be resized meanwhile.
    explicit BufferMdl(Bytes& data) {
        mdl = IoAllocateMdl(data.data(), ULONG(data.size()), FALSE, FALSE, nullptr);
        // This fills in the pages and the system address without locking anything, which is why
        // the destructor frees the MDL with no unlock before it.
        if (mdl) MmBuildMdlForNonPagedPool(mdl);
    }
    ~BufferMdl() {
        if (mdl) IoFreeMdl(mdl);
    }
};

LARGE_INTEGER bytes_at(LONG64 value) {
    LARGE_INTEGER at;
    at.QuadPart = value;
    return at;
}

// A dump port that records its calls and fills the context with routines
// that only count; its status is the test's.
struct FakePort {
    // The state is static because the dump entry and its routines are plain function pointers with
    // no object behind them; reset() keeps one test's counts and status from leaking into the
    // next.
    static inline NTSTATUS entry_status = STATUS_SUCCESS;
    static inline int entries = 0;
    static inline int writes = 0;
    static BOOLEAN open(LARGE_INTEGER) { return TRUE; }
    static NTSTATUS write(PLARGE_INTEGER, PMDL) { return ++writes, STATUS_SUCCESS; }
    static VOID finish() {}
    static NTSTATUS entry(PVOID, PVOID argument) {
        // The entry is counted before the status is looked at, so a failing run counts too, and a
        // failing run leaves the context as the caller passed it. A successful run fills in three
        // routines and leaves WritePendingRoutine alone, which stays null in a zeroed context.
        ++entries;
        if (!NT_SUCCESS(entry_status)) return entry_status;
        auto* context = static_cast<DUMP_INITIALIZATION_CONTEXT*>(argument);
        context->OpenRoutine = open;
        context->WriteRoutine = write;
        context->FinishRoutine = finish;
        return STATUS_SUCCESS;
    }
    static void reset() { entry_status = STATUS_SUCCESS, entries = 0, writes = 0; }
};

class DumpFixture : public DriverFixture {
protected:
    void SetUp() override {
        // The base set-up comes first, since filter(0) needs the driver and its disk to be there
        // already.
        DriverFixture::SetUp();
        disk_ = filter(0);
        ASSERT_NE(disk_, nullptr);
        // The reference engine gets the same key_ that install_key hands to the driver, so both
        // sides of a ciphertext comparison agree on the key.
        reference_ = std::make_unique<ReferenceCipher>(key_);
        FakePort::reset();
    }

    void install_key() { ASSERT_EQ(vxdrv_set_boot_key(0x12, 32, key_), 0u); }
    // A length of zero takes the key away again; after this the tests expect writes that touch a
    // run to be refused with STATUS_DEVICE_NOT_READY.
    void clear_key() { ASSERT_EQ(vxdrv_set_boot_key(0x12, 0, key_), 0u); }

    void set_runs(SectorRuns runs) { set_disk_runs(disk_, runs); }

    // The dump-pointer request as the dump stack's set-up sends it to the filter.
    NTSTATUS ask_dump_pointers(DUMP_POINTERS* answer = nullptr) {
        // The driver learns the dump driver's name while the request completes, so a test that
        // just wants that effect can let the answer go to this local.
        DUMP_POINTERS local{};
        return vxdrv_device_io_control(disk_->self, IOCTL_SCSI_GET_DUMP_POINTERS, nullptr, 0,
                                       answer ? answer : &local, sizeof(DUMP_POINTERS));
    }

    // The dump port stand-in of disk 0, loaded and its entry run.
    NTSTATUS load_port(DUMP_INITIALIZATION_CONTEXT& context) {
        // A hook is placed as the image loads, by the name learned earlier, so ask_dump_pointers
        // has to run before this for the context to come back with wrapped routines.
        return machine::load_dump_port(kernel(), *bus().disk(0), context);
    }

    // The null process handle marks a kernel-mode image. Loading does not run the entry; a test
    // does that itself with call_entry, which leaves room to inspect the entry pointer or set
    // entry_status in between.
    nt::LoadedImage& load_fake(std::u16string_view name) {
        return kernel().load_image(name, nullptr, FakePort::entry);
    }

    Bytes image(ULONG64 first, std::size_t count) {
        Bytes data(count * S);
        // The read goes straight to the disk's store, past the filter, so encrypted sectors come
        // back as ciphertext. It is an EXPECT because the fatal ASSERT form cannot be used in a
        // function that returns a value.
        EXPECT_EQ(bus().disk(0)->store().read(
                      first, std::span(reinterpret_cast<std::byte*>(data.data()), data.size())),
                  STATUS_SUCCESS);
        return data;
    }

    // `plain` as the image holds it at `first` with the runs encrypted.
    Bytes on_disk(Bytes plain, ULONG64 first, SectorRuns runs) {
        // Both `first` and the runs count from the start of the disk, so a test adds
        // partition_first itself for data inside the partition.
        return reference_->on_disk(std::move(plain), first, runs);
    }

    vxdrv_device_extension* disk_ = nullptr;
    UCHAR key_[32] = {0x51, 0x0A, 0x9C, 0x33, 0x7E, 0x12, 0xD4, 0x68, 0x2F, 0xB1, 0x45,
                      0xE7, 0x0C, 0x93, 0x5A, 0x26, 0xF8, 0x71, 0x3D, 0xA0, 0x19, 0xC6,
                      0x84, 0x57, 0xEB, 0x2A, 0x66, 0x90, 0x0D, 0xB9, 0x47, 0x1E};
    std::unique_ptr<ReferenceCipher> reference_;
};

class driver_dump : public DumpFixture {};

// ---- DumpSupport ------------------------------------------------------------------

struct SupportCase {
    const char* name;
    ULONG major;
    std::optional<DWORD> value;  // the service key's DumpSupport
    bool key;
    bool learns;  // the dump-pointer request names the dump driver
    // This can be false while `learns` is true: the name is noted, yet the image that loads
    // afterwards keeps its own entry.
    bool hooks;
    // True when the hooked context must come back with a null WritePendingRoutine although the
    // port supplied one.
    bool drops_write_pending;
};

class driver_dump_support : public DumpFixture,
                            public ::testing::WithParamInterface<SupportCase> {
protected:
    void SetUp() override {
        // The value goes into the registry before the base set-up brings the driver up, so it is
        // there when the driver starts. With no value nothing is written here and the driver's
        // default decides.
        if (GetParam().value) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                      u"System\\CurrentControlSet\\Services\\Vaultrix", 0,
                                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            const DWORD value = *GetParam().value;
            ASSERT_EQ(RegSetValueExW(key, u"DumpSupport", 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&value), sizeof value),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        }
        DumpFixture::SetUp();
    }
    nt::BootRecord boot_record() const override {
        nt::BootRecord record;
        record.major_version = GetParam().major;
        // Major version 6 is paired with minor 0 and major version 5 with minor 1, so the rows run
        // as 6.0 or 5.1.
        record.minor_version = GetParam().major >= 6 ? 0 : 1;
        return record;
    }
};

TEST_P(driver_dump_support, decides_what_is_learned_and_hooked) {
    const SupportCase& c = GetParam();
    if (c.key) install_key();
    // The run is disk sectors 2056 to 2059, four sectors in the middle of the 16 written further
    // down.
    set_runs({{partition_first + 8, 4}});

    DUMP_POINTERS answer{};
    ASSERT_EQ(ask_dump_pointers(&answer), STATUS_SUCCESS);
    EXPECT_EQ(answer.DeviceObject, bus().disk(0)->device()) << "the answer passes up untouched";
    // This has to be checked before the port is loaded, because placing a hook uses up the learned
    // name and sets the count back to zero.
    EXPECT_EQ(vxdrv_dump.driver_name_chars != 0, c.learns);

    DUMP_INITIALIZATION_CONTEXT context{};
    ASSERT_EQ(load_port(context), STATUS_SUCCESS);
    // The three routines must be wrapped together or not at all; each is compared with the same
    // flag, so a half-wrapped context fails in either direction.
    EXPECT_EQ(context.WriteRoutine == vxdrv_dump_write_hook, c.hooks);
    EXPECT_EQ(context.OpenRoutine == vxdrv_dump_open_hook, c.hooks);
    EXPECT_EQ(context.FinishRoutine == vxdrv_dump_finish_hook, c.hooks);
    if (c.drops_write_pending)
        EXPECT_EQ(context.WritePendingRoutine, nullptr);
    else
        EXPECT_NE(context.WritePendingRoutine, nullptr);
    if (!c.hooks) {
        EXPECT_EQ(vxdrv_dump.work, nullptr) << "no buffers without a hooked dump driver";
        return;
    }

    // Open receives the partition's byte offset and later writes are relative to it, so a write at
    // offset 0 lands on disk sector 2048.
    ASSERT_TRUE(context.OpenRoutine(bytes_at(partition_first * S)));
    Bytes data = pattern(16, 0x40);
    const Bytes plain = data;
    const Bytes before = image(partition_first, 16);
    BufferMdl mdl(data);
    LARGE_INTEGER at = bytes_at(0);
    // The write covers disk sectors 2048 to 2063. With the key, buffer sectors 8 to 11 must reach
    // the image encrypted and the other twelve clear.
    if (c.key) {
        ASSERT_EQ(context.WriteRoutine(&at, mdl.mdl), STATUS_SUCCESS);
        EXPECT_EQ(image(partition_first, 16), on_disk(plain, partition_first, {{partition_first + 8, 4}}));
    } else {
        // Hooked without a key: nothing may land clear in a run.
        EXPECT_EQ(context.WriteRoutine(&at, mdl.mdl), STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(image(partition_first, 16), before) << "nothing written";
    }
    // This holds on both paths: the dumped memory is still in use by the system, so neither a
    // refused nor a completed write may leave ciphertext in it.
    EXPECT_EQ(data, plain);
    // Finish gives back the buffers taken when the driver was hooked, and the null pointers keep a
    // later dump stack from using freed memory.
    context.FinishRoutine();
    EXPECT_EQ(vxdrv_dump.work, nullptr);
    EXPECT_EQ(vxdrv_dump.saved, nullptr);
    EXPECT_EQ(vxdrv_dump.pending_copy, nullptr);
}

// The booleans after the value are key, learns, hooks and drops_write_pending. Without a key,
// value 1 learns but does not hook, while value 5 hooks and then refuses writes into runs. Value 3
// hooks like the default but takes the pending routine away. On major version 6 nothing is
// learned, whatever the value.
INSTANTIATE_TEST_SUITE_P(
    values, driver_dump_support,
    ::testing::Values(
        SupportCase{"six_default", 6, std::nullopt, true, false, false, false},
        SupportCase{"six_value_not_read", 6, 7, true, false, false, false},
        SupportCase{"zero", 5, 0, true, false, false, false},
        SupportCase{"default_with_key", 5, std::nullopt, true, true, true, false},
        SupportCase{"one_without_key", 5, 1, false, true, false, false},
        SupportCase{"five_without_key", 5, 5, false, true, true, false},
        SupportCase{"three_drops_write_pending", 5, 3, true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- learning the dump driver and the slots -------------------------------------

TEST_F(driver_dump, the_dump_driver_name_from_the_answer) {
    install_key();
    // An answer without a device names "diskdump".
    IRP irp{};
    DUMP_POINTERS answer{};
    irp.AssociatedIrp.SystemBuffer = &answer;
    irp.IoStatus.Information = sizeof answer;
    EXPECT_EQ(vxdrv_hiber_completion(disk_->self, &irp, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(vxdrv_dump.driver_name, vxdrv_dump.driver_name_chars), u"diskdump");
    EXPECT_EQ(vxdrv_dump.dump_disk, disk_->self);

    // User-mode images and other base names are passed over; the base name
    // ends at the first dot and case does not count.
    kernel().load_image(u"\\SystemRoot\\System32\\Drivers\\diskdump.sys",
                        reinterpret_cast<HANDLE>(4), FakePort::entry);
    // The name starts with "diskdump" but goes on, so the whole base name has to match and not
    // just its beginning.
    nt::LoadedImage& other = load_fake(u"\\SystemRoot\\System32\\Drivers\\diskdumpx.sys");
    EXPECT_EQ(other.entry, FakePort::entry);
    EXPECT_EQ(vxdrv_dump.slots[0].hooked, 0);
    // With no path the base name starts at the first character, and "DiskDump.Sys.Old" is cut at
    // its first dot to "DiskDump", which equals the learned name once case is ignored.
    nt::LoadedImage& hooked = load_fake(u"DiskDump.Sys.Old");
    EXPECT_EQ(hooked.entry, vxdrv_dump_entry_hook_a);
    EXPECT_EQ(vxdrv_dump.driver_name_chars, 0) << "one hook per dump-pointer answer";

    // A driver name longer than the room is cut to 64 characters; one
    // without a backslash is taken whole.
    std::u16string long_name(80, u'q');
    DRIVER_OBJECT named_driver{};
    // RtlInitUnicodeString does not copy: DriverName points into long_name, which therefore has to
    // stay alive and unchanged while the completion routine reads it.
    RtlInitUnicodeString(&named_driver.DriverName, long_name.c_str());
    DEVICE_OBJECT named{};
    named.DriverObject = &named_driver;
    answer.DeviceObject = &named;
    vxdrv_hiber_completion(disk_->self, &irp, nullptr);
    EXPECT_EQ(std::u16string(vxdrv_dump.driver_name, vxdrv_dump.driver_name_chars),
              long_name.substr(0, 64));
    // An answer too short to hold the device field counts as none.
    irp.IoStatus.Information = 16;
    vxdrv_hiber_completion(disk_->self, &irp, nullptr);
    EXPECT_EQ(std::u16string(vxdrv_dump.driver_name, vxdrv_dump.driver_name_chars), u"diskdump");

    // No dump entry ran in this test, so there is no wrapped FinishRoutine to call; the hook is
    // called by name to release what the hooked load allocated.
    vxdrv_dump_finish_hook();  // the buffers of the hook
}

TEST_F(driver_dump, two_dump_stacks_take_slot_one_then_two_and_a_third_reuses_two) {
    install_key();
    // Each load needs its own request beforehand, since a hook uses up the name learned from the
    // answer.
    ASSERT_EQ(ask_dump_pointers(), STATUS_SUCCESS);
    nt::LoadedImage& crash = load_fake(u"\\Drivers\\simdisk.sys");
    ASSERT_EQ(ask_dump_pointers(), STATUS_SUCCESS);
    nt::LoadedImage& hiber = load_fake(u"\\Drivers\\simdisk.sys");
    EXPECT_EQ(crash.entry, vxdrv_dump_entry_hook_a);
    EXPECT_EQ(hiber.entry, vxdrv_dump_entry_hook_b);

    ASSERT_EQ(ask_dump_pointers(), STATUS_SUCCESS);
    nt::LoadedImage& third = load_fake(u"\\Drivers\\simdisk.sys");
    EXPECT_EQ(third.entry, vxdrv_dump_entry_hook_b);
    // Slot two is needed for the third image, so its earlier owner must get its real entry back
    // first; otherwise that image would enter a hook whose saved entry belongs to another driver.
    EXPECT_EQ(hiber.entry, FakePort::entry) << "the reused slot's image is put back";
    EXPECT_EQ(crash.entry, vxdrv_dump_entry_hook_a);

    // The replacement puts the entry back before running it.
    DUMP_INITIALIZATION_CONTEXT context{};
    ASSERT_EQ(third.call_entry(nullptr, &context), STATUS_SUCCESS);
    EXPECT_EQ(third.entry, FakePort::entry);
    // One entry means the replacement called the real routine once and did not come back into
    // itself.
    EXPECT_EQ(FakePort::entries, 1);
    // slots[1] is slot two. The entry hook makes it current so that the shared write and finish
    // hooks find this stack's saved routines.
    EXPECT_EQ(vxdrv_dump.current, &vxdrv_dump.slots[1]);
    EXPECT_EQ(context.WriteRoutine, vxdrv_dump_write_hook);
    EXPECT_EQ(context.WritePendingRoutine, nullptr) << "the port had none";
    EXPECT_EQ(vxdrv_dump.slots[1].write, FakePort::write);
    context.FinishRoutine();
}

TEST_F(driver_dump, a_failing_dump_entry_returns_its_status_and_wraps_nothing) {
    install_key();
    ASSERT_EQ(ask_dump_pointers(), STATUS_SUCCESS);
    nt::LoadedImage& port = load_fake(u"\\Drivers\\simdisk.sys");
    // The status is set after the load because loading does not run the entry; the failure happens
    // inside call_entry.
    FakePort::entry_status = STATUS_NO_SUCH_DEVICE;
    DUMP_INITIALIZATION_CONTEXT context{};
    EXPECT_EQ(port.call_entry(nullptr, &context), STATUS_NO_SUCH_DEVICE);
    // The real entry is put back even when it then fails, so another call would not go through the
    // hook again.
    EXPECT_EQ(port.entry, FakePort::entry);
    EXPECT_EQ(context.WriteRoutine, nullptr);
    EXPECT_EQ(vxdrv_dump.current, nullptr);
    // The buffers were taken at the load, before the entry failed, and the context holds no
    // FinishRoutine, so they have to be released by hand.
    vxdrv_dump_finish_hook();
}

// ---- the wrapped routines ---------------------------------------------------------

TEST_F(driver_dump, a_wrapped_write_encrypts_only_run_sectors_and_leaves_the_caller_clear) {
    install_key();
    ASSERT_EQ(ask_dump_pointers(), STATUS_SUCCESS);
    DUMP_INITIALIZATION_CONTEXT context{};
    ASSERT_EQ(load_port(context), STATUS_SUCCESS);
    ASSERT_EQ(context.WriteRoutine, vxdrv_dump_write_hook);
    EXPECT_NE(vxdrv_dump.work, nullptr) << "buffers are had when the driver is hooked";
    ASSERT_TRUE(context.OpenRoutine(bytes_at(partition_first * S)));

    // Sectors 4..19 of the partition; the run covers 10..13 of them.
    const ULONG64 first = partition_first + 4;
    // The runs are set after Open, so the hook must look them up at each write. The write covers
    // disk sectors 2052 to 2067 and the first run 2058 to 2061, which are buffer sectors 6 to 9.
    // The run at 900000 lies outside and must change nothing.
    set_runs({{partition_first + 10, 4}, {900000, 8}});
    Bytes data = pattern(16, 0x11);
    const Bytes plain = data;
    {
        BufferMdl mdl(data);
        LARGE_INTEGER at = bytes_at(4 * S);
        ASSERT_EQ(context.WriteRoutine(&at, mdl.mdl), STATUS_SUCCESS);
    }
    EXPECT_EQ(image(first, 16), on_disk(plain, first, {{partition_first + 10, 4}}));
    EXPECT_EQ(data, plain) << "the dumped memory is left as it was";

    // Refusals write nothing.
    const Bytes before = image(partition_first, 160);
    // This is one sector more than the dump buffer holds; the hook refuses the request whole
    // instead of writing the part that fits.
    Bytes big(VXDRV_DUMP_BUFFER_SIZE + S, 0x77);
    // One byte over a sector: encryption works on whole sectors, so a length that is not a
    // multiple of S is refused.
    Bytes odd(S + 1, 0x66);
    {
        BufferMdl mdl(big);
        LARGE_INTEGER at = bytes_at(0);
        EXPECT_EQ(context.WriteRoutine(&at, mdl.mdl), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(context.WriteRoutine(&at, nullptr), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(context.WriteRoutine(nullptr, mdl.mdl), STATUS_INSUFFICIENT_RESOURCES);
        BufferMdl partial(odd);
        EXPECT_EQ(context.WriteRoutine(&at, partial.mdl), STATUS_INVALID_PARAMETER);
        // The buffer is now a valid one and just the offset is off a sector boundary, so the
        // refusal can come from nothing else.
        at.QuadPart = 100;
        BufferMdl one(data);
        EXPECT_EQ(context.WriteRoutine(&at, one.mdl), STATUS_INVALID_PARAMETER);
    }
    {
        // Locked pages without a system mapping to be had.
        PMDL mdl = IoAllocateMdl(data.data(), ULONG(data.size()), FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
        // This MDL is locked but has no system address, unlike those of BufferMdl, so the hook has
        // to ask for a mapping. Failing the next request makes it report missing resources instead
        // of touching a null address. Locked pages must be unlocked before the MDL is freed.
        kernel().faults().map_locked_pages.fail_nth(1);
        LARGE_INTEGER at = bytes_at(4 * S);
        EXPECT_EQ(context.WriteRoutine(&at, mdl), STATUS_INSUFFICIENT_RESOURCES);
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    // Without the key a write touching a run is refused; one outside goes out.
    clear_key();
    {
        BufferMdl mdl(data);
        LARGE_INTEGER at = bytes_at(4 * S);
        EXPECT_EQ(context.WriteRoutine(&at, mdl.mdl), STATUS_DEVICE_NOT_READY);
    }
    EXPECT_EQ(image(partition_first, 160), before);
    {
        Bytes outside = pattern(4, 0x99);
        BufferMdl mdl(outside);
        // Partition sectors 40 to 43 lie beyond the run at 10 to 13, so they need no key and reach
        // the image clear.
        LARGE_INTEGER at = bytes_at(40 * S);
        EXPECT_EQ(context.WriteRoutine(&at, mdl.mdl), STATUS_SUCCESS);
        EXPECT_EQ(image(partition_first + 40, 4), pattern(4, 0x99));
    }
    context.FinishRoutine();
    EXPECT_EQ(vxdrv_dump.work, nullptr);
    EXPECT_EQ(vxdrv_dump.saved, nullptr);
}

// The dump stack may write after the disk it was set up for went: the noted
// disk is still there to ask (a reference, not a pointer into freed memory)
// and the write is refused, nothing reaching the image.
TEST_F(driver_dump, hardening_a_dump_write_after_the_disk_was_removed_is_refused) {
    install_key();
    ASSERT_EQ(ask_dump_pointers(), STATUS_SUCCESS);
    DUMP_INITIALIZATION_CONTEXT context{};
    ASSERT_EQ(load_port(context), STATUS_SUCCESS);
    ASSERT_EQ(context.WriteRoutine, vxdrv_dump_write_hook);
    ASSERT_TRUE(context.OpenRoutine(bytes_at(partition_first * S)));
    const Bytes before = image(partition_first, 8);
    ASSERT_EQ(bus().remove_disk(0, machine::Removal::surprise), STATUS_SUCCESS);
    // The extension may be gone from here on, so the pointer is cleared to keep the fixture's
    // helpers from using it.
    disk_ = nullptr;
    Bytes data = pattern(8, 0x23);
    BufferMdl mdl(data);
    LARGE_INTEGER at = bytes_at(0);
    // The key is set and no runs were given, so neither can explain the refusal; the missing disk
    // is what stops the write. The hook can still be called because the context holds plain
    // function addresses.
    EXPECT_EQ(context.WriteRoutine(&at, mdl.mdl), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(image(partition_first, 8), before);
    context.FinishRoutine();
}

TEST_F(driver_dump, write_pending_restores_the_memory_and_a_retry_is_not_encrypted_twice) {
    install_key();
    ASSERT_EQ(ask_dump_pointers(), STATUS_SUCCESS);
    DUMP_INITIALIZATION_CONTEXT context{};
    ASSERT_EQ(load_port(context), STATUS_SUCCESS);
    ASSERT_EQ(context.WritePendingRoutine, vxdrv_dump_write_pending_hook);
    ASSERT_TRUE(context.OpenRoutine(bytes_at(partition_first * S)));
    // The run covers the whole write, so a second encryption would alter every sector on the
    // image.
    set_runs({{partition_first, 8}});

    Bytes data = pattern(8, 0x23);
    const Bytes plain = data;
    // The expected image is worked out before the first START, because `data` is promised to be
    // clear again only once FINISH has returned.
    const Bytes expected = on_disk(plain, partition_first, {{partition_first, 8}});
    BufferMdl mdl(data);
    LARGE_INTEGER at = bytes_at(0);
    ASSERT_EQ(context.WritePendingRoutine(IO_DUMP_WRITE_START, &at, mdl.mdl, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(image(partition_first, 8), expected);
    // The same offset and MDL stand for a port asking to start again. Encrypting what the first
    // START had already encrypted would put other bytes on the image.
    ASSERT_EQ(context.WritePendingRoutine(IO_DUMP_WRITE_START, &at, mdl.mdl, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(image(partition_first, 8), expected) << "a retried START is encrypted once";
    ASSERT_EQ(context.WritePendingRoutine(IO_DUMP_WRITE_RESUME, &at, mdl.mdl, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(context.WritePendingRoutine(IO_DUMP_WRITE_FINISH, &at, mdl.mdl, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(data, plain) << "the memory is the original after FINISH";

    // A START that cannot go out leaves the memory as it was.
    clear_key();
    EXPECT_EQ(context.WritePendingRoutine(IO_DUMP_WRITE_START, &at, mdl.mdl, nullptr),
              STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(data, plain);
    EXPECT_EQ(image(partition_first, 8), expected);
    context.FinishRoutine();
}

// ---- callbacks for kernel callers ---------------------------------------------------

TEST_F(driver_dump, callbacks_encrypt_as_the_filter_does_until_the_disk_is_gone) {
    namespace at = VXDRV_dump_callbacks_at;
    struct Case {
        USHORT size;
        ULONG disk;
        ULONG expected;
    };
    // All three refusals share one status, so a caller cannot tell a short block from an unknown
    // disk. The array behind the block has its full size each time; it is the size field that
    // varies.
    for (const Case& c : {Case{85, 0, VXDRV_STATUS_NOT_SUPPORTED},
                          Case{86, 7, VXDRV_STATUS_NOT_SUPPORTED},
                          Case{86, 200, VXDRV_STATUS_NOT_SUPPORTED}}) {
        UCHAR block[VXDRV_dump_callbacks::size] = {};
        vxproto::le_store<std::uint16_t>(block + at::block_size, c.size);
        vxproto::le_store<std::uint32_t>(block + at::disk, c.disk);
        EXPECT_EQ(vxdrv_dump_crypt_callbacks(block), c.expected) << c.size << " " << c.disk;
    }

    install_key();
    UCHAR block[VXDRV_dump_callbacks::size] = {};
    vxproto::le_store<std::uint16_t>(block + at::block_size, 90);
    ASSERT_EQ(vxdrv_dump_crypt_callbacks(block), 0u);
    // The block carries 32-bit handles, not addresses, so they have to be resolved before use.
    // Start and finish share one handle because neither has work to do, and user mode gets null
    // for it.
    const ULONG start = vxproto::le_load<std::uint32_t>(block + at::start);
    EXPECT_EQ(vxproto::le_load<std::uint32_t>(block + at::finish), start);
    EXPECT_EQ(vxproto::le_load<std::uint32_t>(block + at::context), 0u) << "the disk number";
    EXPECT_EQ(nt::resolve_callback(start, UserMode), nullptr);
    using write_callback = NTSTATUS(PVOID, PLARGE_INTEGER, PMDL);
    using noop_callback = NTSTATUS(PVOID);
    auto* noop = reinterpret_cast<noop_callback*>(nt::resolve_callback(start, KernelMode));
    auto* write = reinterpret_cast<write_callback*>(
        nt::resolve_callback(vxproto::le_load<std::uint32_t>(block + at::write), KernelMode));
    ASSERT_NE(noop, nullptr);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(noop(nullptr), STATUS_SUCCESS);

    // What the filter puts on the image for a write is what the callback
    // makes of the same data in place.
    set_runs({{5000, 6}});
    Bytes plain = pattern(12, 0x5A);
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        // The offset counts from the start of the disk, for the filter here and for the callback
        // below; no Open has set a partition base as it does for the dump routines.
        LARGE_INTEGER offset = bytes_at(4996 * S);
        Bytes copy = plain;
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, disk_->self, copy.data(),
                                                ULONG(copy.size()), &offset, &done, &io);
        ASSERT_NE(irp, nullptr);
        NTSTATUS sent = IoCallDriver(disk_->self, irp);
        // The event and status block live on this stack, so a pending request has to be waited for
        // before the scope ends. The I/O manager frees the IRP on completion, so the test does
        // not.
        if (sent == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            sent = io.Status;
        }
        ASSERT_EQ(sent, STATUS_SUCCESS);
    }
    Bytes in_place = plain;
    // The context is a disk number widened to pointer size, not an address; for disk 0 it is a
    // null pointer and still valid.
    PVOID context = reinterpret_cast<PVOID>(
        ULONG_PTR(vxproto::le_load<std::uint32_t>(block + at::context)));
    {
        BufferMdl mdl(in_place);
        LARGE_INTEGER offset = bytes_at(4996 * S);
        ASSERT_EQ(write(context, &offset, mdl.mdl), STATUS_SUCCESS);
        EXPECT_EQ(write(context, &offset, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    }
    EXPECT_EQ(in_place, image(4996, 12));
    // Without this check the comparison above would also pass if both the filter and the callback
    // had left the data clear.
    EXPECT_NE(in_place, plain);

    ASSERT_EQ(bus().remove_disk(0, machine::Removal::orderly), STATUS_SUCCESS);
    Bytes after = plain;
    BufferMdl mdl(after);
    LARGE_INTEGER offset = bytes_at(4996 * S);
    // The callback finds the disk by its number at each call, so an address resolved before the
    // removal can still be called: it reports the missing disk and leaves the buffer as it was.
    EXPECT_EQ(write(context, &offset, mdl.mdl), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(after, plain);
}

}  // namespace
