// The control device's commands: which requests are accepted, the command
// table's lengths, the privilege matrix written out on its own (so a wrong
// row in the shared table fails here), each handler's boundaries, disk
// references on every path, and a seeded loop of random requests.

#include "commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "disk_info.h"
#include "nt/caller.h"
#include "nt/stub_file_system.h"
#include "record_lock.h"
#include "support/driver_fixture.h"
#include "utils.h"
#include "vaultrix/driver_layouts.h"
#include "vaultrix/le_bytes.h"

namespace {

namespace layout = VXDRV_layout;
using Bytes = std::vector<std::uint8_t>;

// Requests are built as plain byte vectors, sent as IRPs through control() or straight into the
// dispatcher, and judged by the status in the buffer, the bytes returned and the driver's own
// state. request() writes the header, send() expects the IRP to be accepted and returns the
// command's status, and partition_request() does the same for the second request form. The tests
// share the fixture's disk_ and the driver's globals, so many set a known starting state first. A
// reference count of 1 is the resting value, and a test that ends with another has found a
// reference not dropped.
std::uint32_t u32_at(const Bytes& b, std::size_t at) { return vxproto::le_load<std::uint32_t>(&b[at]); }
std::uint64_t u64_at(const Bytes& b, std::size_t at) { return vxproto::le_load<std::uint64_t>(&b[at]); }
// Neither the readers nor the writers check bounds; `at` plus the field's width must lie within
// the vector.
void put32(Bytes& b, std::size_t at, std::uint32_t v) { vxproto::le_store<std::uint32_t>(&b[at], v); }
void put64(Bytes& b, std::size_t at, std::uint64_t v) { vxproto::le_store<std::uint64_t>(&b[at], v); }

// A zeroed request of the command's minimum length (or `length`) with its header.
Bytes request(std::uint32_t command, std::size_t length = 0) {
    // Length 0 stands for the command's minimum, with a floor of 76 so the header fits even for a
    // number without a table row. An explicit length is taken as given and must cover at least the
    // first 8 bytes.
    Bytes b(length ? length : std::max<std::uint32_t>(VXDRV_min_length(command), 76), 0);
    put32(b, layout::header::header_size, 76);
    put32(b, layout::header::command, command);
    return b;
}

// The outcome of the IRP, not of the command: a refused command still gives STATUS_SUCCESS here
// and carries its own status in the buffer.
struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
};

// The commands every check below walks, 0x1C left out.
std::vector<std::uint32_t> all_commands() {
    std::vector<std::uint32_t> commands;
    for (const VXDRV_command_info& row : VXDRV_command_table) commands.push_back(row.command);
    return commands;
}

// Adds the two request forms and a run-list setter to the control device fixture. The tests reach
// the disk's extension directly through disk_, beside the requests they send.
class driver_commands : public ControlDeviceFixture {
protected:
    void TearDown() override {
        // Reserved regions a test left are pool the kernel's leak check would report.
        Bytes clear = request(VXDRV_SET_RESERVED_REGIONS);
        // The zeroed request names disk 0 with count 0, which frees the stored regions. It has to
        // run before the base teardown, and its status is ignored because a test may already have
        // removed the disk.
        vxdrv_dispatch_command(clear.data(), 112, 112, KernelMode);
        ControlDeviceFixture::TearDown();
    }

    // One IRP to the control device, as a caller of that mode sends it.
    Answer control(ULONG code, Bytes& buffer, ULONG input_length, ULONG output_length,
                   KPROCESSOR_MODE mode = UserMode, bool internal = false) {
        // The event and the status block live on this stack frame and the IRP points at both, so
        // the function must not return before the request has completed.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        PDEVICE_OBJECT device = vxdrv_globals.control_device;
        // One vector serves as input and output. A length of 0 passes a null pointer for that
        // side, and with both at 0 the driver sees no system buffer at all.
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, input_length ? buffer.data() : nullptr,
                                                 input_length,
                                                 output_length ? buffer.data() : nullptr,
                                                 output_length, internal, &done, &io);
        EXPECT_NE(irp, nullptr);
        if (!irp) return {STATUS_INSUFFICIENT_RESOURCES, 0};
        // The builder has no parameter for the requestor mode, so it is set on the IRP before the
        // driver sees it.
        irp->RequestorMode = mode;
        NTSTATUS status = IoCallDriver(device, irp);
        // STATUS_PENDING is not the outcome: the final status is in `io` once the event is
        // signalled.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = io.Status;
        }
        return {status, io.Information};
    }
    // A whole-buffer command through the control device; its header status.
    std::uint32_t send(Bytes& buffer, KPROCESSOR_MODE mode = UserMode) {
        // Both lengths are the vector's size. The expectations fail for a request the device does
        // not accept, so tests of refused requests call control() instead.
        const auto length = static_cast<ULONG>(buffer.size());
        const Answer answer = control(IOCTL_VXDRV_COMMAND, buffer, length, length, mode);
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_EQ(answer.information, length);
        return u32_at(buffer, layout::header::status);
    }
    std::uint32_t partition_request(std::uint32_t sub, std::uint32_t disk, std::uint32_t partition,
                                    std::size_t length, std::uint8_t* result = nullptr) {
        Bytes b(length, 0);
        put32(b, VXDRV_partition_request_at::subcommand, sub);
        put32(b, VXDRV_partition_request_at::disk, disk);
        put32(b, VXDRV_partition_request_at::partition, partition);
        // A marker the handler would overwrite: reading 0xEE back means the request was turned
        // down before the result was written. Requests too short to hold the byte go without it.
        if (length > VXDRV_partition_request_at::result) b[VXDRV_partition_request_at::result] = 0xEE;
        const Answer answer = control(IOCTL_VXDRV_PARTITION_REGIONS, b, static_cast<ULONG>(length),
                                      static_cast<ULONG>(length));
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        // For a short request `*result` keeps the caller's value.
        if (result && length > VXDRV_partition_request_at::result)
            *result = b[VXDRV_partition_request_at::result];
        return u32_at(b, VXDRV_partition_request_at::status);
    }

    // Changes only the state in memory, not the record on disk, and skips the checks of the set
    // command. The caller passes at most 30 runs in order, as nothing here stops a longer list.
    void set_runs(std::initializer_list<VXDRV_sector_run> runs) {
        VXDRV_disk_state state{};
        for (const VXDRV_sector_run& run : runs) state.runs[state.count++] = run;
        // The new state is built first and copied in under the disk lock, so nobody who holds the
        // lock sees a half-filled list.
        vxdrv_lock_disk(disk_);
        disk_->info.state = state;
        vxdrv_unlock_disk(disk_);
    }
};

// ---- acceptance and the table -------------------------------------------------------

TEST_F(driver_commands, EveryCommandRefusesALengthBelowItsMinimum) {
    // Walks the table itself, so a new command is covered as soon as it has a row.
    for (std::uint32_t command : all_commands()) {
        SCOPED_TRACE(command);
        const ULONG min = VXDRV_min_length(command);
        // One short on either side; the request still succeeds with the output length.
        for (bool short_input : {true, false}) {
            Bytes b = request(command, min);
            const ULONG in = short_input ? min - 1 : min;
            const ULONG out = short_input ? min : min - 1;
            // One byte under the minimum must still pass the 76-byte acceptance check, so this
            // expects every minimum to be above 76. With a minimum of exactly 76 the IRP would
            // fail instead of the command.
            const Answer answer = control(IOCTL_VXDRV_COMMAND, b, in, out, KernelMode);
            EXPECT_EQ(answer.status, STATUS_SUCCESS);
            EXPECT_EQ(answer.information, out);
            // The buffer is `min` bytes long in both cases, so the status field can be read back
            // although one side was declared shorter.
            EXPECT_EQ(u32_at(b, layout::header::status), VXDRV_STATUS_BAD_LENGTH);
        }
    }
}

TEST_F(driver_commands, OnlyWellFormedRequestsAreAccepted) {
    // 76 bytes satisfy the acceptance check but not this command's minimum of 148, so the IRP
    // succeeds and the command fails.
    Bytes version = request(VXDRV_GET_VERSION, 76);
    const Answer short_version = control(IOCTL_VXDRV_COMMAND, version, 76, 76);
    EXPECT_EQ(short_version.status, STATUS_SUCCESS);
    EXPECT_EQ(short_version.information, 76u);
    EXPECT_EQ(u32_at(version, layout::header::status), VXDRV_STATUS_BAD_LENGTH);

    // 0x1C is a gap in the numbering and 0x1F is one past the highest command, 0x1E. Both requests
    // are long enough, so only the number can be at fault.
    Bytes missing = request(0x1C, 200);
    EXPECT_EQ(send(missing), VXDRV_STATUS_UNKNOWN_COMMAND);
    Bytes beyond = request(0x1F, 200);
    EXPECT_EQ(send(beyond), VXDRV_STATUS_UNKNOWN_COMMAND);
    // The first trace carries the command's name because the row is found before its minimum is
    // checked; an unknown number keeps the default text.
    const std::vector<std::string> lines = kernel().trace_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Error [e0020003]: VXDRV_GET_VERSION"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Error [e0020002]: unknown command"),
              lines.end());

    struct Case {
        const char* name;
        ULONG code;
        std::uint32_t header_size;
        ULONG in, out;
    };
    // Each row breaks one condition and leaves the others good, so a refusal can be put down to
    // that condition.
    const Case refused[] = {
        {"header size 75", IOCTL_VXDRV_COMMAND, 75, 148, 148},
        {"header size 77", IOCTL_VXDRV_COMMAND, 77, 148, 148},
        {"input under the header", IOCTL_VXDRV_COMMAND, 76, 75, 148},
        {"output under the header", IOCTL_VXDRV_COMMAND, 76, 148, 75},
        {"no buffer at all", IOCTL_VXDRV_COMMAND, 76, 0, 0},
        {"partition request of 23", IOCTL_VXDRV_PARTITION_REGIONS, 0, 23, 33},
        {"another control code", 0x222008, 76, 148, 148},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // The vector stays 148 bytes long whatever lengths are declared, so the version field can
        // be inspected in each case.
        Bytes b = request(VXDRV_GET_VERSION, 148);
        put32(b, 0, c.header_size);
        const Answer answer = control(c.code, b, c.in, c.out);
        EXPECT_EQ(answer.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(answer.information, 0u);
        // A zero here shows that the version handler never ran or that none of its output came
        // back.
        EXPECT_EQ(u32_at(b, layout::get_version::version), 0u) << "no data";
    }

    // Both major functions serve the channel.
    for (bool internal : {false, true}) {
        Bytes b = request(VXDRV_GET_VERSION);
        // `internal` makes the builder use IRP_MJ_INTERNAL_DEVICE_CONTROL in place of
        // IRP_MJ_DEVICE_CONTROL.
        const Answer answer = control(IOCTL_VXDRV_COMMAND, b, 148, 148, KernelMode, internal);
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_EQ(u32_at(b, layout::header::status), 0u);
        EXPECT_EQ(u32_at(b, layout::get_version::version), 0x00010001u);
        EXPECT_EQ(u32_at(b, layout::get_version::version_word2), 0x00010000u);
    }
}

// ---- the privilege matrix -----------------------------------------------------------

// A request of each command that would change something if it ran.
Bytes effective_request(std::uint32_t command) {
    Bytes b = request(command);
    // Disk numbers are left at 0, the fixture's disk, unless set here. The values differ from the
    // driver's starting state, so a handler that ran by mistake shows up in observe().
    switch (command) {
    case VXDRV_SET_DISK_STATE:
        put32(b, layout::disk_state::state, 1);
        // The run list is a u32 count followed by 12-byte runs, so the first run has its u64 start
        // at +4 and its u32 length at +12.
        put64(b, layout::disk_state::state + 4, 5000);
        put32(b, layout::disk_state::state + 12, 8);
        break;
    case VXDRV_SECTOR_IO:  // a write of sector 100
        // The direction field stays 0, which is what makes this a write. observe() reads the same
        // sector back.
        put64(b, layout::sector_io::sector, 100);
        std::fill_n(b.begin() + layout::sector_io::data, 512, 0xCD);
        break;
    case VXDRV_SET_RESERVED_REGIONS:
        put32(b, layout::set_reserved_regions::count, 1);
        put64(b, layout::set_reserved_regions::runs, 77);
        put32(b, layout::set_reserved_regions::runs + 8, 3);
        break;
    case VXDRV_SECTOR_LOCATOR:
        put32(b, layout::sector_locator::mode, 1);
        put32(b, layout::sector_locator::disk, 0);
        std::fill_n(b.begin() + layout::sector_locator::pattern, 512, 0x5A);
        break;
    case VXDRV_BOOT_FLAGS:
        // Any non-zero mode writes. With mode 0 the command would be the open read and would not
        // test the privilege.
        put32(b, layout::boot_flags::mode, 1);
        put32(b, layout::boot_flags::word, 0x1234);
        b[layout::boot_flags::byte] = 0x80;
        break;
    case VXDRV_SET_KEY:
        put32(b, layout::set_key::algorithm, 1);
        put32(b, layout::set_key::length, 16);
        std::fill_n(b.begin() + layout::set_key::key, 16, 0x11);
        break;
    case VXDRV_SET_CRYPT_SLOT:
        put32(b, layout::crypt_slot::slot, 1);
        std::fill_n(b.begin() + layout::crypt_slot::record, 32, 0x42);
        break;
    case VXDRV_SET_BOOT_HANDOVER:
        put32(b, layout::boot_handover::value1, 9);
        put32(b, layout::boot_handover::flags_word, 0x77);
        std::fill_n(b.begin() + layout::boot_handover::area, 512, 0x33);
        break;
    // The remaining commands are sent as a zeroed request with its header.
    default: break;
    }
    return b;
}

// The state a refused command must leave as it was.
struct Observed {
    // The watched driver-wide fields, appended in one fixed order so that two snapshots compare
    // byte for byte.
    Bytes globals;
    VXDRV_disk_state runs;
    ULONG reserved_count;
    std::uint8_t sector100[512];

    // The run lists are compared as whole structures, so a change in a slot past `count` also
    // counts as a difference.
    bool operator==(const Observed& o) const {
        return globals == o.globals && reserved_count == o.reserved_count &&
               std::memcmp(&runs, &o.runs, sizeof runs) == 0 &&
               std::memcmp(sector100, o.sector100, sizeof sector100) == 0;
    }
};

Observed observe(vxdrv_device_extension* disk) {
    Observed o{};
    const vxdrv_driver_state& g = vxdrv_globals;
    // Appends `n` raw bytes of a field. Another global is watched by adding one more call, with
    // the size of the field itself and not of a pointer to it.
    auto take = [&o](const void* p, std::size_t n) {
        const auto* bytes = static_cast<const std::uint8_t*>(p);
        o.globals.insert(o.globals.end(), bytes, bytes + n);
    };
    take(g.crypt_slots, sizeof g.crypt_slots);
    take(&g.boot_flags_word, sizeof g.boot_flags_word);
    take(&g.boot_flags_byte, 1);
    take(&g.handover_value1, sizeof g.handover_value1);
    take(g.handover_area, sizeof g.handover_area);
    take(&g.locator_armed, 1);
    take(g.locator_pattern, sizeof g.locator_pattern);
    take(&g.key_algorithm_id, sizeof g.key_algorithm_id);
    take(&g.key_length, 1);
    o.runs = disk->info.state;
    o.reserved_count = disk->reserved_region_count;
    // Reads sector 100 through the driver's own function, not through a command, so the snapshot
    // does not depend on the privilege of the caller under test.
    EXPECT_EQ(vxdrv_sector_io(disk, 1, 100, 1, o.sector100), 0u);
    return o;
}

TEST_F(driver_commands, UnprivilegedCallersAreRefusedExactlyThePrivilegedCommands) {
    // The identity settings decide who is privileged: uids 0 and 1500 count as LocalSystem and
    // group 27 as Administrators. The callers below are picked to match one rule each, or none.
    machine().reload("[identity]\nLocalSystemUids = 0, 1500\nAdminGroup = 27\n");
    // Kept as bare numbers, not derived from the table. A command whose privilege is changed on
    // purpose has to be moved here as well.
    const std::set<std::uint32_t> privileged = {0x02, 0x04, 0x07, 0x0A, 0x0B, 0x0C, 0x0D,
                                                0x0E, 0x0F, 0x10, 0x13, 0x14, 0x15, 0x17,
                                                0x18, 0x1A, 0x1B, 0x1E};
    const std::set<std::uint32_t> open = {0x00, 0x01, 0x03, 0x05, 0x06,
                                          0x08, 0x09, 0x12, 0x16, 0x19};
    const std::set<std::uint32_t> kernel_only = {0x1D};

    struct Caller {
        const char* name;
        win32::Identity identity;
        bool privileged;
    };
    const Caller callers[] = {
        {"a plain user", {1001, 1001, {100}, 103}, false},
        {"root", {0, 0, {}, 100}, true},
        {"a configured LocalSystem uid", {1500, 1500, {}, 101}, true},
        {"an Administrators member", {1000, 1000, {27}, 102}, true},
    };
    for (const Caller& caller : callers) {
        // Until the scope ends the requests come from a user thread of this identity, so the
        // kernel-only command is refused even for root.
        nt::ScopedCaller scope(nt::user_caller(caller.identity));
        for (std::uint32_t command : all_commands()) {
            SCOPED_TRACE(testing::Message() << caller.name << ", command " << command);
            // The four terms add up to 1 only if the command is sorted exactly once. Boot flags
            // stand apart because their privilege depends on the mode; a new command fails here
            // until it is placed.
            ASSERT_EQ(privileged.count(command) + open.count(command) + kernel_only.count(command) +
                          (command == VXDRV_BOOT_FLAGS),
                      1u)
                << "every command is in exactly one set";
            Bytes b = effective_request(command);
            // Taken anew for each command, since the ones a privileged caller may run do change
            // the state between rounds.
            const Observed before = observe(disk_);
            const std::uint32_t status = send(b);
            // Kernel-only commands are refused for everyone here; privileged ones, and the boot
            // flags write, only for the plain user.
            const bool refused = kernel_only.count(command) ||
                                 (!caller.privileged && (privileged.count(command) ||
                                                         command == VXDRV_BOOT_FLAGS));
            if (refused) {
                EXPECT_EQ(status, VXDRV_STATUS_NOT_PRIVILEGED);
                EXPECT_TRUE(observe(disk_) == before) << "a refused command changes nothing";
            } else {
                // An admitted command may still fail for reasons of its own, such as a disk
                // without information, so only the privilege status is ruled out.
                EXPECT_NE(status, VXDRV_STATUS_NOT_PRIVILEGED);
            }
        }
        if (!caller.privileged) {
            // Mode 0 from the zeroed request reads, and the handler checks the caller only when it
            // writes.
            Bytes read_flags = request(VXDRV_BOOT_FLAGS);
            EXPECT_EQ(send(read_flags), 0u) << "reading the boot flags stays open";
        }
    }
    EXPECT_EQ(disk_->reference_count, 1u);
}

TEST_F(driver_commands, DumpCallbacksAreForKernelModeRequestsOnly) {
    Bytes b = request(VXDRV_GET_DUMP_CALLBACKS);
    vxproto::le_store<std::uint16_t>(&b[layout::dump_callbacks::block], 86);
    // The kernel's own request reaches the dump code: disk 0 is there.
    EXPECT_EQ(send(b, KernelMode), 0u);
    // A kernel-mode IRP sent from a user thread's context is still refused.
    nt::ScopedCaller root(nt::user_caller({0, 0, {}, 100}));
    // Root would pass a privilege check, so this refusal can only come from the thread's previous
    // mode. The next line fails on the requestor mode too.
    EXPECT_EQ(send(b, KernelMode), VXDRV_STATUS_NOT_PRIVILEGED);
    EXPECT_EQ(send(b, UserMode), VXDRV_STATUS_NOT_PRIVILEGED);
}

// ---- handlers ---------------------------------------------------------------------

TEST_F(driver_commands, DisksAreListedInSlotOrder) {
    ASSERT_EQ(attach(3, standard_layout()), STATUS_SUCCESS);
    vxdrv_device_extension* third = filter(3);
    ASSERT_NE(third, nullptr);
    // The test numbers the disk and enters it in the driver's list itself; only listed disks are
    // reported.
    third->disk_number = 3;
    ASSERT_TRUE(vxdrv_insert_disk(third));
    Bytes b = request(VXDRV_GET_DISKS);
    ASSERT_EQ(send(b), 0u);
    // Numbers are packed without gaps, 4 bytes each: disk 0 comes first and disk 3 follows
    // directly, although 1 and 2 do not exist.
    EXPECT_EQ(u32_at(b, layout::get_disks::count), 2u);
    EXPECT_EQ(u32_at(b, layout::get_disks::numbers), 0u);
    EXPECT_EQ(u32_at(b, layout::get_disks::numbers + 4), 3u);
}

TEST_F(driver_commands, UnknownOrRemovedDisksAnswerUnknownDiskAndKeepNoReference) {
    // Each command is paired with the offset of its disk field, because the layouts do not all
    // keep it in the same place.
    const std::uint32_t naming_a_disk[][2] = {
        {VXDRV_GET_DISK_STATE, layout::disk_state::disk},
        {VXDRV_SET_DISK_STATE, layout::disk_state::disk},
        {VXDRV_GET_PARTITIONS, layout::get_partitions::disk},
        {VXDRV_SECTOR_IO, layout::sector_io::disk},
        {VXDRV_SET_RESERVED_REGIONS, layout::set_reserved_regions::disk},
        {VXDRV_GET_POWER_FAIL, layout::get_power_fail::disk},
        {VXDRV_CLEAR_DISK_INFO, layout::clear_disk_info::disk},
    };
    for (const auto& [command, at] : naming_a_disk) {
        SCOPED_TRACE(command);
        // One small number with no disk and two large ones, so a number used as an index without a
        // range check would show.
        for (std::uint32_t number : {7u, 128u, 0xFFFFFFFFu}) {
            Bytes b = request(command);
            put32(b, at, number);
            EXPECT_EQ(send(b, KernelMode), VXDRV_STATUS_UNKNOWN_DISK);
        }
        // The disk stays in place and is only marked removed. The zeroed request names disk 0, so
        // the flag alone must produce the refusal.
        disk_->removed = 1;
        Bytes b = request(command);
        EXPECT_EQ(send(b, KernelMode), VXDRV_STATUS_UNKNOWN_DISK);
        disk_->removed = 0;
        Bytes known = effective_request(command);
        // The status is ignored because some of these fail on their own account: the partition
        // list has room for one entry of four. Whatever the outcome, the reference must be
        // dropped.
        send(known, KernelMode);
        EXPECT_EQ(disk_->reference_count, 1u);
    }
}

TEST_F(driver_commands, DiskStateIsReplacedOnlyBySoundRunLists) {
    struct Case {
        const char* name;
        std::uint32_t count;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> runs;
        std::uint32_t status;
    };
    const std::uint64_t top = ~std::uint64_t{0};
    // Runs are half open: 100 plus 10 ends at 110, so a run starting at 110 touches and one at 105
    // overlaps. In the last row the start is 2^64 - 4, and adding 8 wraps to 4, which a plain
    // comparison of ends would accept.
    const Case cases[] = {
        {"two runs apart", 2, {{100, 10}, {200, 5}}, 0},
        {"touching runs", 2, {{100, 10}, {110, 5}}, 0},
        {"empty list", 0, {}, 0},
        {"31 runs", 31, {}, VXDRV_STATUS_BAD_LENGTH},
        {"overlapping", 2, {{100, 10}, {105, 10}}, VXDRV_STATUS_BAD_LENGTH},
        {"out of order", 2, {{200, 10}, {100, 10}}, VXDRV_STATUS_BAD_LENGTH},
        {"past the last sector", 1, {{top - 3, 8}}, VXDRV_STATUS_BAD_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A known list to fall back on, so a refused request can be told from one that stored an
        // empty or partial list.
        set_runs({{1, 1}});
        Bytes b = request(VXDRV_SET_DISK_STATE);
        put32(b, layout::disk_state::state, c.count);
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            // Run i starts 4 + 12 * i bytes into the state, with its length 8 bytes later; the
            // second run is therefore at +16 and +24.
            put64(b, layout::disk_state::state + 4 + 12 * i, c.runs[i].first);
            put32(b, layout::disk_state::state + 12 + 12 * i, c.runs[i].second);
        }
        EXPECT_EQ(send(b, KernelMode), c.status);
        Bytes read = request(VXDRV_GET_DISK_STATE);
        ASSERT_EQ(send(read), 0u);
        // After success the list sent must come back; after a refusal, the single run {1, 1} set
        // before.
        const Bytes expected = c.status == 0 ? b : [] {
            Bytes old = request(VXDRV_SET_DISK_STATE);
            put32(old, layout::disk_state::state, 1);
            put64(old, layout::disk_state::state + 4, 1);
            put32(old, layout::disk_state::state + 12, 1);
            return old;
        }();
        // Bytes 80 to 443 are the whole state: 4 for the count and 30 * 12 for the runs, 364
        // together. Slots beyond the count are compared too.
        EXPECT_TRUE(std::equal(read.begin() + 80, read.begin() + 444, expected.begin() + 80));
    }
}

TEST_F(driver_commands, ReservedRegionsNeedInputForEveryCountedRun) {
    struct Case {
        const char* name;
        std::uint32_t count;
        std::size_t length;
        std::uint32_t status;
        ULONG stored;
    };
    // The runs start at byte 100 and take 12 bytes each, so three need 136. 0x15555556 * 12 is
    // 2^32 + 8, which would shrink to 8 in 32 bits and seem to fit the 12 bytes that a 112-byte
    // request has for runs.
    const Case cases[] = {
        {"three runs in 136 bytes", 3, 136, 0, 3},
        {"three runs in 135 bytes", 3, 135, VXDRV_STATUS_MORE_ENTRIES, 2},
        {"a count that wraps 32 bits", 0x15555556, 112, VXDRV_STATUS_MORE_ENTRIES, 2},
        {"a count near the top", 0xFFFFFFFF, 136, VXDRV_STATUS_MORE_ENTRIES, 2},
        {"count 0 clears", 0, 112, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two runs, 100 + 24 bytes, are stored before each case, so a refused request has
        // something to leave alone.
        Bytes two = request(VXDRV_SET_RESERVED_REGIONS, 124);
        put32(two, layout::set_reserved_regions::count, 2);
        put64(two, 100, 10);
        put32(two, 108, 1);
        put64(two, 112, 20);
        put32(two, 120, 2);
        ASSERT_EQ(send(two), 0u);

        Bytes b = request(VXDRV_SET_RESERVED_REGIONS, c.length);
        put32(b, layout::set_reserved_regions::count, c.count);
        // Fills in as many whole runs as the request holds, three in 136 bytes and two in 135,
        // whatever count is claimed.
        for (std::size_t i = 0; 100 + 12 * (i + 1) <= c.length; ++i) {
            put64(b, 100 + 12 * i, 1000 + i);
            put32(b, 108 + 12 * i, 7);
        }
        EXPECT_EQ(send(b), c.status);
        EXPECT_EQ(disk_->reserved_region_count, c.stored);
        if (c.stored == 0) {
            // Clearing must drop the allocation as well as the count.
            EXPECT_EQ(disk_->reserved_regions, nullptr);
        }
        if (c.stored == 3) {
            // The third run was filled with 1000 + 2, so this shows that the last entry was copied
            // as well.
            EXPECT_EQ(disk_->reserved_regions[2].first, 1002u);
        }
        if (c.stored == 2) {
            // A replaced list would have 1001 here.
            EXPECT_EQ(disk_->reserved_regions[1].first, 20u) << "kept as it was";
        }
    }
}

TEST_F(driver_commands, CryptSlotsHold128RecordsOf32Bytes) {
    // The first and the last valid slot; 128 and the largest number are tried further down.
    for (std::uint32_t slot : {0u, 127u}) {
        Bytes set = request(VXDRV_SET_CRYPT_SLOT);
        put32(set, layout::crypt_slot::slot, slot);
        // The bytes depend on the slot, so a handler that ignored the slot number would return the
        // wrong record.
        for (int i = 0; i < 32; ++i) set[layout::crypt_slot::record + i] = std::uint8_t(slot + i);
        ASSERT_EQ(send(set, KernelMode), 0u);
        Bytes get = request(VXDRV_GET_CRYPT_SLOT);
        put32(get, layout::crypt_slot::slot, slot);
        // Setting a slot needs privilege but reading does not, so this one goes out in user mode.
        ASSERT_EQ(send(get), 0u);
        // The 32 record bytes lie at 96 to 127 in both layouts.
        EXPECT_TRUE(std::equal(get.begin() + 96, get.begin() + 128, set.begin() + 96));
    }
    for (std::uint32_t command : {VXDRV_SET_CRYPT_SLOT, VXDRV_GET_CRYPT_SLOT}) {
        for (std::uint32_t slot : {128u, 0xFFFFFFFFu}) {
            Bytes b = request(command);
            put32(b, layout::crypt_slot::slot, slot);
            EXPECT_EQ(send(b, KernelMode), VXDRV_STATUS_BAD_SLOT);
        }
    }
}

TEST_F(driver_commands, OnlyModeOneArmsTheLocatorAndDisarmingKeepsTheTable) {
    Bytes arm = request(VXDRV_SECTOR_LOCATOR);
    put32(arm, layout::sector_locator::mode, 1);
    put32(arm, layout::sector_locator::disk, 0);
    std::fill_n(arm.begin() + layout::sector_locator::pattern, 512, 0x5A);
    ASSERT_EQ(send(arm, KernelMode), 0u);
    EXPECT_EQ(vxdrv_globals.locator_armed, 1);
    EXPECT_EQ(vxdrv_globals.locator_disk, 0u);
    EXPECT_EQ(vxdrv_globals.locator_pattern[511], 0x5A);

    // A sighting the read path would record.
    vxdrv_globals.located[5] = {0, 4242};
    // 0x101 and 0xFFFFFF01 have a low byte of 1, so a handler that looked at only one byte of the
    // mode would arm on them.
    for (std::uint32_t mode : {0u, 2u, 0x101u, 0xFFFFFF01u}) {
        SCOPED_TRACE(mode);
        Bytes other = request(VXDRV_SECTOR_LOCATOR);
        put32(other, layout::sector_locator::mode, mode);
        // There is no disk 9. The request still succeeds, because a mode other than 1 does not use
        // the disk field.
        put32(other, layout::sector_locator::disk, 9);
        ASSERT_EQ(send(other, KernelMode), 0u);
        EXPECT_EQ(vxdrv_globals.locator_armed, 0);
        EXPECT_EQ(vxdrv_globals.locator_disk, 0u) << "a disarming request takes no disk";
        Bytes table = request(VXDRV_GET_LOCATED_SECTORS);
        ASSERT_EQ(send(table, KernelMode), 0u);
        // Table entries take 12 bytes, so entry 5 starts at 60 with its disk number and has its
        // sector at 64.
        EXPECT_EQ(u32_at(table, layout::get_located_sectors::table + 60), 0u);
        EXPECT_EQ(u64_at(table, layout::get_located_sectors::table + 64), 4242u);
    }
    // The first arming request is sent again as it stands; only its status field has been written
    // since.
    ASSERT_EQ(send(arm, KernelMode), 0u);
    EXPECT_EQ(vxdrv_globals.located[5].sector, 0u) << "arming starts a fresh table";
}

TEST_F(driver_commands, BootFlagsAndHandOverValuesRoundTrip) {
    Bytes write = request(VXDRV_BOOT_FLAGS);
    // Neither 0 nor 1, to show that every non-zero mode writes.
    put32(write, layout::boot_flags::mode, 7);
    put32(write, layout::boot_flags::word, 0xA5A5);
    write[layout::boot_flags::byte] = 0x81;
    ASSERT_EQ(send(write, KernelMode), 0u);
    Bytes read = request(VXDRV_BOOT_FLAGS);
    ASSERT_EQ(send(read), 0u);
    EXPECT_EQ(u32_at(read, layout::boot_flags::word), 0xA5A5u);
    EXPECT_EQ(read[layout::boot_flags::byte], 0x81);

    namespace at = layout::boot_handover;
    Bytes set = request(VXDRV_SET_BOOT_HANDOVER);
    put32(set, at::value1, 1);
    put32(set, at::value2, 2);
    put32(set, at::flags_word, 3);
    put32(set, at::value3, 0x04030201);
    put32(set, at::block_length, 0xFFFFFF90);  // only the byte is taken
    // Fills the block and the area behind it in one pass with a pattern that changes from byte to
    // byte, so a shifted or shortened copy is noticed.
    for (std::size_t i = 0; i < at::block_size + at::area_size; ++i)
        set[at::block + i] = std::uint8_t(i * 7);
    ASSERT_EQ(send(set, KernelMode), 0u);
    Bytes get = request(VXDRV_GET_BOOT_HANDOVER);
    ASSERT_EQ(send(get, KernelMode), 0u);
    EXPECT_EQ(u32_at(get, at::value1), 1u);
    EXPECT_EQ(u32_at(get, at::value2), 2u);
    EXPECT_EQ(u32_at(get, at::flags_word), 3u);
    EXPECT_EQ(u32_at(get, at::value3), 0x04030201u);
    // 0xFFFFFF90 went in and 0x90 comes back: the upper three bytes are dropped, not refused.
    EXPECT_EQ(u32_at(get, at::block_length), 0x90u);
    // One comparison covers block and area, as they lie next to each other up to `end`.
    EXPECT_TRUE(std::equal(get.begin() + at::block, get.begin() + at::end, set.begin() + at::block));
    EXPECT_EQ(vxdrv_globals.boot_flags_word, 3u) << "the hand-over carries the boot flags word";
}

TEST_F(driver_commands, RawSectorsPowerFailAndPartitionsOfADisk) {
    Bytes write = request(VXDRV_SECTOR_IO);
    // Direction 0, left by the zeroed request, writes.
    put64(write, layout::sector_io::sector, 200);
    std::fill_n(write.begin() + layout::sector_io::data, 512, 0x6B);
    ASSERT_EQ(send(write, KernelMode), 0u);
    Bytes read = request(VXDRV_SECTOR_IO);
    put32(read, layout::sector_io::direction, 2);  // any non-zero value reads
    put64(read, layout::sector_io::sector, 200);
    ASSERT_EQ(send(read, KernelMode), 0u);
    EXPECT_EQ(read[layout::sector_io::data + 511], 0x6B);
    // Five sectors past the end of the disk: the lower device's failure must come back as the
    // command's read status.
    put64(read, layout::sector_io::sector, disk_sectors + 5);
    EXPECT_EQ(send(read, KernelMode), VXDRV_STATUS_READ_FAILED);

    vxdrv_lock_disk(disk_);
    disk_->info.power_fail_state = 2;
    // A sector number above 32 bits, so a path that cut it to a ULONG would return 1.
    disk_->info.power_fail_first = 0x1'0000'0001;
    disk_->info.power_fail_count = 960;
    vxdrv_unlock_disk(disk_);
    Bytes power = request(VXDRV_GET_POWER_FAIL);
    ASSERT_EQ(send(power), 0u);
    EXPECT_EQ(power[layout::get_power_fail::state], 2);
    EXPECT_EQ(u64_at(power, layout::get_power_fail::first), 0x1'0000'0001u);
    EXPECT_EQ(u32_at(power, layout::get_power_fail::count), 960u);

    // Room for one entry of four: the full count, the first entry, 0xe0020004.
    Bytes one = request(VXDRV_GET_PARTITIONS);
    // The minimum request holds one entry. The count still reports all four partitions, so a
    // caller can size its next request from it.
    EXPECT_EQ(send(one), VXDRV_STATUS_MORE_ENTRIES);
    EXPECT_EQ(u32_at(one, layout::get_partitions::count), 4u);
    EXPECT_EQ(u32_at(one, layout::get_partitions::entries), 1u);
    // Entries start at byte 84 and take 98 bytes each, so four need 476 and the second begins at
    // 182.
    Bytes four = request(VXDRV_GET_PARTITIONS, 84 + 4 * 98);
    EXPECT_EQ(send(four), 0u);
    EXPECT_EQ(u64_at(four, 84 + 98 + VXDRV_partition_entry_at::first), 43008u);
}

TEST_F(driver_commands, PartitionQueriesAnswerWhetherARunTouchesThePartition) {
    // Partition 1 spans 2048..43007, partition 2 43008..63487.
    set_runs({{1000, 1048}, {3000, 100}, {63488, 10}});
    struct Case {
        const char* name;
        std::uint32_t sub, disk, partition;
        std::size_t length;
        std::uint32_t status;
        std::uint8_t result;
    };
    // A query must be exactly 33 bytes, while the clears elsewhere in these tests use 32. Where
    // 0xEE is expected the result byte was never written; an unknown disk or partition does write
    // it, as 0.
    const Case cases[] = {
        {"a run inside partition 1", 0, 0, 1, 33, 0, 1},
        {"runs only next to partition 2", 0, 0, 2, 33, 0, 0},
        {"no partition 9", 0, 0, 9, 33, VXDRV_STATUS_NO_PARTITION, 0},
        {"unknown disk", 0, 5, 1, 33, VXDRV_STATUS_UNKNOWN_DISK, 0},
        {"a query of 34 bytes", 0, 0, 1, 34, VXDRV_STATUS_BAD_LENGTH, 0xEE},
        {"a query of 32 bytes", 0, 0, 1, 32, VXDRV_STATUS_BAD_LENGTH, 0},
        {"a clear of 33 bytes", 1, 0, 1, 33, VXDRV_STATUS_BAD_LENGTH, 0xEE},
        {"sub-command 2", 2, 0, 1, 33, VXDRV_STATUS_UNKNOWN_COMMAND, 0xEE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t result = 0;
        EXPECT_EQ(partition_request(c.sub, c.disk, c.partition, c.length, &result), c.status);
        // At 32 bytes the request has no result byte, so there is nothing to compare.
        if (c.length > 32) {
            EXPECT_EQ(result, c.result);
        }
    }
    // 2048 + 40960 is 43008, so the run covers partition 1 exactly. No end of the run falls
    // strictly inside the partition, so a check for ends alone would miss it.
    set_runs({{2048, 40960}});
    std::uint8_t result = 0;
    EXPECT_EQ(partition_request(0, 0, 1, 33, &result), 0u);
    EXPECT_EQ(result, 1) << "a partition lying wholly inside one run";

    // Only uid 0 is privileged from here on, so the caller with uid 1001 may query but not clear.
    machine().reload("[identity]\nLocalSystemUids = 0\n");
    nt::ScopedCaller user(nt::user_caller({1001, 1001, {}, 103}));
    EXPECT_EQ(partition_request(1, 0, 1, 32), VXDRV_STATUS_NOT_PRIVILEGED);
    // The run set above is still there, so the refusal came before any change.
    EXPECT_EQ(disk_->info.state.count, 1u);
    EXPECT_EQ(disk_->reference_count, 1u);
}

TEST_F(driver_commands, AVolumeMountsOnceAndEveryPathDropsItsDiskReference) {
    // The mount needs a host file system to open its path on, so the stub has to be in place
    // first.
    ASSERT_NE(nt::StubFileSystem::install({}), nullptr);
    namespace at = layout::mount_vxfs;
    // Builds a one-entry request whatever `count` claims. An entry takes 16 bytes: u32 image
    // sector, u64 disk sector, u32 length.
    auto mount_request = [](std::uint32_t count, std::size_t length) {
        Bytes b = request(VXDRV_MOUNT_VXFS, length);
        std::memcpy(&b[at::host_path], "\\VaultrixFs", 11);
        put32(b, at::first_fat_sector, 1);
        b[at::form] = 1;
        put32(b, at::count, count);
        put32(b, at::entries, 0);               // image sector 0
        put64(b, at::entries + 4, 1000);        // on disk sector 1000
        put32(b, at::entries + 12, 200);
        return b;
    };
    Bytes dismount = request(VXDRV_DISMOUNT_VXFS);
    put32(dismount, layout::dismount_vxfs::flag, 1);
    EXPECT_EQ(send(dismount, KernelMode), 0u) << "nothing mounted is success";

    // Counts the input cannot hold, one of them wrapping 32 bits when multiplied.
    for (std::uint32_t count : {2u, 0x10000001u}) {
        Bytes b = mount_request(count, 152);
        EXPECT_EQ(send(b, KernelMode), VXDRV_STATUS_MORE_ENTRIES);
        // The count must be judged before anything is mounted.
        EXPECT_EQ(disk_->vxfs_mounted, 0u);
    }
    Bytes mount = mount_request(1, 152);
    ASSERT_EQ(send(mount, KernelMode), 0u);
    Bytes again = mount_request(1, 152);
    // The first mount stays as it is; the second is refused and must drop the reference it took to
    // look at the disk.
    EXPECT_EQ(send(again, KernelMode), VXDRV_STATUS_VXFS_MOUNTED);
    EXPECT_EQ(disk_->reference_count, 1u) << "the refused mount left the disk removable";

    Bytes names = request(VXDRV_GET_VXFS_VOLUME);
    ASSERT_EQ(send(names), 0u);
    EXPECT_EQ(u32_at(names, layout::get_vxfs_volume::mounted), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&names[layout::get_vxfs_volume::device_name]),
                 "\\Device\\VaultrixFSVolumes\\Disk0");
    EXPECT_STREQ(reinterpret_cast<const char*>(&names[layout::get_vxfs_volume::root_name]),
                 "\\.\\VaultrixFs");
    EXPECT_EQ(names[layout::get_vxfs_volume::form], 1);

    Bytes raw = request(VXDRV_SECTOR_IO);
    // The mapping puts image sector 0 at disk sector 1000, so image sector 3 is disk sector 1003.
    // Writing raw and reading through the volume proves the translation.
    put64(raw, layout::sector_io::sector, 1003);
    std::fill_n(raw.begin() + layout::sector_io::data, 512, 0x3C);
    ASSERT_EQ(send(raw, KernelMode), 0u);
    Bytes image = request(VXDRV_VXFS_SECTOR_IO);
    put32(image, layout::vxfs_sector_io::direction, 1);
    put32(image, layout::vxfs_sector_io::sector, 3);
    ASSERT_EQ(send(image, KernelMode), 0u);
    EXPECT_EQ(image[layout::vxfs_sector_io::data + 100], 0x3C);

    // The request from the start of the test is reused; this time there is a volume to take down.
    EXPECT_EQ(send(dismount, KernelMode), 0u);
    ASSERT_EQ(send(names), 0u);
    EXPECT_EQ(u32_at(names, layout::get_vxfs_volume::mounted), 0u);
    EXPECT_EQ(disk_->reference_count, 1u);
}

TEST_F(driver_commands, DiskInformationIsCreatedReadAndReplacedThroughTheCommands) {
    namespace at = layout::create_disk_info;
    // Sends a creation request in which only the counts and the second information sector vary, so
    // each refusal below has one cause.
    auto create = [this](std::uint32_t info_count, std::uint32_t power_fail_count,
                         std::uint64_t second_info = 101) {
        Bytes b = request(VXDRV_CREATE_DISK_INFO);
        put32(b, at::info_count, info_count);
        put64(b, at::info_sectors, 100);
        put64(b, at::info_sectors + 8, second_info);
        put32(b, at::power_fail_count, power_fail_count);
        put64(b, at::power_fail_sectors, 200);
        put32(b, at::clear_flag, 1);
        put32(b, at::disk_info + VXDRV_disk_info_at::machine_id, 0x4D49);
        return send(b, KernelMode);
    };
    Bytes get = request(VXDRV_GET_DISK_INFO);
    EXPECT_EQ(send(get), VXDRV_STATUS_NO_DISK_INFO);
    // Each refused attempt breaks one rule: too many information sectors, no power-fail sector,
    // then sector 100 listed twice.
    EXPECT_EQ(create(65, 1), VXDRV_STATUS_BAD_LENGTH);
    EXPECT_EQ(create(2, 0), VXDRV_STATUS_SECTOR_LIST);
    EXPECT_EQ(create(2, 1, 100), VXDRV_STATUS_BAD_INFO_SECTOR);
    // Succeeds after three refusals, so none of them left information behind that would block a
    // new creation.
    ASSERT_EQ(create(2, 1), 0u);

    ASSERT_EQ(send(get), 0u);
    EXPECT_EQ(u32_at(get, layout::get_disk_info::limit), 120u);
    EXPECT_EQ(u32_at(get, layout::get_disk_info::disk_info + VXDRV_disk_info_at::machine_id),
              0x4D49u);

    // Only db_id is filled in; every other field of the new record is zero.
    Bytes set = request(VXDRV_SET_DISK_INFO);
    put32(set, layout::set_disk_info::disk_info + VXDRV_disk_info_at::db_id, 77);
    ASSERT_EQ(send(set, KernelMode), 0u);
    ASSERT_EQ(send(get), 0u);
    EXPECT_EQ(u32_at(get, layout::get_disk_info::disk_info + VXDRV_disk_info_at::db_id), 77u);
    // The command replaces the record and does not merge it, so the machine id given at creation
    // is gone.
    EXPECT_EQ(u32_at(get, layout::get_disk_info::disk_info + VXDRV_disk_info_at::machine_id), 0u);

    Bytes sectors = request(VXDRV_GET_INFO_SECTORS);
    ASSERT_EQ(send(sectors), 0u);
    EXPECT_EQ(u32_at(sectors, layout::get_info_sectors::info_count), 2u);
    EXPECT_EQ(u64_at(sectors, layout::get_info_sectors::info_sectors + 8), 101u);
    EXPECT_EQ(u32_at(sectors, layout::get_info_sectors::power_fail_count), 1u);
    EXPECT_EQ(u64_at(sectors, layout::get_info_sectors::power_fail_sectors), 200u);
    EXPECT_EQ(disk_->reference_count, 1u);
}

// A disk's information goes from its sectors and from the driver; the runs
// stay in memory. Not while a power-fail state still needs the checksums.
TEST_F(driver_commands, hardening_clearing_disk_information_erases_and_forgets_it) {
    Bytes create = request(VXDRV_CREATE_DISK_INFO);
    put32(create, layout::create_disk_info::info_count, 2);
    put64(create, layout::create_disk_info::info_sectors, 100);
    put64(create, layout::create_disk_info::info_sectors + 8, 101);
    put32(create, layout::create_disk_info::power_fail_count, 1);
    put64(create, layout::create_disk_info::power_fail_sectors, 200);
    ASSERT_EQ(send(create, KernelMode), 0u);
    // Only the runs in memory are set, to check later that clearing leaves them alone.
    set_runs({{5000, 10}});
    // Reads the sector through the driver's own function, so the test sees what is on the disk and
    // not what a command reports.
    const auto raw_sector = [this](std::uint64_t sector) {
        std::vector<std::uint8_t> bytes(512);
        EXPECT_EQ(vxdrv_sector_io(disk_, 1, sector, 1, bytes.data()), 0u);
        return bytes;
    };
    const std::vector<std::uint8_t> zeros(512, 0);
    // Without this the later comparison with zeros would prove nothing.
    ASSERT_NE(raw_sector(100), zeros);

    Bytes clear = request(VXDRV_CLEAR_DISK_INFO);
    vxdrv_lock_disk(disk_);
    // A pending state is set by hand under the disk lock; the clear must then refuse before it
    // touches any sector.
    disk_->info.power_fail_state = 1;
    vxdrv_unlock_disk(disk_);
    EXPECT_EQ(send(clear, KernelMode), VXDRV_STATUS_POWER_FAIL_PENDING);
    EXPECT_NE(raw_sector(100), zeros);
    vxdrv_lock_disk(disk_);
    disk_->info.power_fail_state = 0;
    vxdrv_unlock_disk(disk_);

    ASSERT_EQ(send(clear, KernelMode), 0u);
    // Covers both copies of the record and the power-fail sector, not just the first information
    // sector.
    for (std::uint64_t sector : {100u, 101u, 200u}) EXPECT_EQ(raw_sector(sector), zeros) << sector;
    Bytes get = request(VXDRV_GET_DISK_INFO);
    EXPECT_EQ(send(get), VXDRV_STATUS_NO_DISK_INFO);
    EXPECT_EQ(disk_->info.state.count, 1u);
    EXPECT_EQ(disk_->info.state.runs[0].first, 5000u);
    // Nothing is written for the information any more: no record to rewrite.
    Bytes set = request(VXDRV_SET_DISK_INFO);
    EXPECT_EQ(send(set, KernelMode), VXDRV_STATUS_NO_DISK_INFO);
    // The refused rewrite must not have reached the old location.
    EXPECT_EQ(raw_sector(100), zeros);
    EXPECT_EQ(send(clear, KernelMode), 0u) << "a disk without information has nothing to clear";
    EXPECT_EQ(disk_->reference_count, 1u);
}

TEST_F(driver_commands, ClearingAPartitionDropsItsRangeAndRewritesTheRecord) {
    // The clear rewrites the record on disk, so one has to exist first.
    Bytes create = request(VXDRV_CREATE_DISK_INFO);
    put32(create, layout::create_disk_info::info_count, 1);
    put64(create, layout::create_disk_info::info_sectors, 100);
    put32(create, layout::create_disk_info::power_fail_count, 1);
    put64(create, layout::create_disk_info::power_fail_sectors, 200);
    ASSERT_EQ(send(create, KernelMode), 0u);

    // One run across partition 1 (2048..43007) and into partition 2.
    set_runs({{1000, 50000}});
    // Both refused requests leave the run whole, which the split checked below depends on.
    EXPECT_EQ(partition_request(1, 0, 9, 32), VXDRV_STATUS_NO_PARTITION);
    EXPECT_EQ(partition_request(1, 7, 1, 32), VXDRV_STATUS_UNKNOWN_DISK);
    ASSERT_EQ(partition_request(1, 0, 1, 32), 0u);
    const VXDRV_disk_state cleared = disk_->info.state;
    // One run becomes two: 1000 to 2047 is 1048 sectors, and 43008 to 50999 is 7992.
    ASSERT_EQ(cleared.count, 2u);
    EXPECT_EQ(cleared.runs[0].first, 1000u);
    EXPECT_EQ(cleared.runs[0].count, 1048u);
    EXPECT_EQ(cleared.runs[1].first, 43008u);
    EXPECT_EQ(cleared.runs[1].count, 51000u - 43008u);

    // The record on disk says the same.
    set_runs({});
    {
        // The guard holds the disk's record mutex for the read and drops it at the end of the
        // block, before the next request.
        vxdrv_record_guard record(disk_);
        ASSERT_EQ(vxdrv_read_disk_info_at(disk_, 100), 0u);
    }
    EXPECT_EQ(disk_->info.state.count, 2u);
    EXPECT_EQ(disk_->info.state.runs[1].first, 43008u);

    // A list that already holds 30 runs is left alone.
    VXDRV_disk_state full{};
    // Single sectors at 10, 12 and so on up to 68, with gaps so that no two touch. None lies in
    // partition 1.
    for (std::uint32_t i = 0; i < 30; ++i) full.runs[full.count++] = {10 + 2 * std::uint64_t{i}, 1};
    vxdrv_lock_disk(disk_);
    disk_->info.state = full;
    vxdrv_unlock_disk(disk_);
    // A clear can split one run in two and need a 31st slot, so a full list is refused even here,
    // where no run would be split.
    EXPECT_EQ(partition_request(1, 0, 1, 32), VXDRV_STATUS_REGIONS_FULL);
    EXPECT_EQ(disk_->info.state.count, 30u);
    EXPECT_EQ(disk_->reference_count, 1u);
}

TEST_F(driver_commands, ADiskWhoseSecondMountWasRefusedCanStillBeRemoved) {
    ASSERT_NE(nt::StubFileSystem::install({}), nullptr);
    namespace at = layout::mount_vxfs;
    Bytes mount = request(VXDRV_MOUNT_VXFS);
    std::memcpy(&mount[at::host_path], "\\VaultrixFs", 11);
    put32(mount, at::first_fat_sector, 1);
    mount[at::form] = 1;
    put32(mount, at::count, 1);
    // The image sector in front of this field stays 0 from the zeroed request.
    put64(mount, at::entries + 4, 1000);
    put32(mount, at::entries + 12, 200);
    ASSERT_EQ(send(mount, KernelMode), 0u);
    // The second mount is the point of the test: a reference it kept would hold up the removal
    // below.
    EXPECT_EQ(send(mount, KernelMode), VXDRV_STATUS_VXFS_MOUNTED);

    ASSERT_EQ(bus().remove_disk(0, machine::Removal::orderly), STATUS_SUCCESS);
    // No dismount was sent, so removing the disk has to take the volume's device down as well.
    EXPECT_EQ(kernel().device(u"\\Device\\VaultrixFSVolumes\\Disk0"), nullptr);
    Bytes disks = request(VXDRV_GET_DISKS);
    ASSERT_EQ(send(disks), 0u);
    EXPECT_EQ(u32_at(disks, layout::get_disks::count), 0u);
    // The disk is gone, so the pointer is cleared to keep the teardown from using it.
    disk_ = nullptr;
}

// The run limit is the first thing a clear judges once the partitions are
// known, so a full list is answered as full whatever the partition number.
TEST_F(driver_commands, hardening_a_full_run_list_is_answered_before_the_partition) {
    VXDRV_disk_state full{};
    for (std::uint32_t i = 0; i < 30; ++i) full.runs[full.count++] = {10 + 2 * std::uint64_t{i}, 1};
    vxdrv_lock_disk(disk_);
    disk_->info.state = full;
    vxdrv_unlock_disk(disk_);
    // There is no partition 9, yet the answer is the full list and not the unknown partition.
    EXPECT_EQ(partition_request(1, 0, 9, 32), VXDRV_STATUS_REGIONS_FULL);
    EXPECT_EQ(partition_request(1, 0, 1, 32), VXDRV_STATUS_REGIONS_FULL);
    // The disk is looked up before its runs can be counted, so an unknown disk comes ahead of the
    // limit.
    EXPECT_EQ(partition_request(1, 7, 9, 32), VXDRV_STATUS_UNKNOWN_DISK);
    EXPECT_EQ(disk_->info.state.count, 30u);
    EXPECT_EQ(disk_->reference_count, 1u);
}

// A lower disk that answers every read and write with success and half the bytes.
NTSTATUS half_transfer(PDEVICE_OBJECT, PIRP irp) {
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Read and Write parameters have the same layout in the stack location, so one handler serves
    // both major functions.
    irp->IoStatus.Information = stack->Parameters.Read.Length / 2;
    // The IRP belongs to its issuer once completed, so the length is read before this call and the
    // return value is a constant.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Only read and write are set, as the raw transfer sends nothing else to the lower device.
NTSTATUS half_disk_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_READ] = half_transfer;
    driver->MajorFunction[IRP_MJ_WRITE] = half_transfer;
    return STATUS_SUCCESS;
}

TEST_F(driver_commands, hardening_a_short_raw_transfer_is_an_error) {
    ASSERT_EQ(kernel().load_driver(u"HalfDisk", half_disk_entry, u""), STATUS_SUCCESS);
    PDEVICE_OBJECT half = nullptr;
    ASSERT_EQ(IoCreateDevice(kernel().driver(u"HalfDisk"), 0, nullptr, FILE_DEVICE_DISK, 0, FALSE,
                             &half),
              STATUS_SUCCESS);
    PDEVICE_OBJECT lower = disk_->lower_device;
    // The filter now sends its transfers to the half disk. The real lower device is kept aside,
    // because the fixture needs it again at teardown.
    disk_->lower_device = half;
    Bytes read = request(VXDRV_SECTOR_IO);
    put32(read, layout::sector_io::direction, 1);
    put64(read, layout::sector_io::sector, 200);
    // A filling that a handler would overwrite if it copied data out despite the failure.
    std::fill_n(read.begin() + layout::sector_io::data, 512, 0xAB);
    EXPECT_EQ(send(read, KernelMode), VXDRV_STATUS_READ_FAILED);
    // All 512 bytes are unchanged, so not even the half reported as transferred is handed back.
    EXPECT_EQ(std::count(read.begin() + layout::sector_io::data,
                         read.begin() + layout::sector_io::data + 512, 0xAB),
              512);
    Bytes write = request(VXDRV_SECTOR_IO);
    put64(write, layout::sector_io::sector, 200);
    EXPECT_EQ(send(write, KernelMode), VXDRV_STATUS_WRITE_FAILED);
    // The old device must be back before the half disk is deleted, or the filter would be left
    // with a pointer to a deleted device.
    disk_->lower_device = lower;
    IoDeleteDevice(half);
}

// ---- random requests --------------------------------------------------------------

// Random bytes and lengths straight into the dispatcher, the buffer exactly
// as long as the larger length, so a read or write past either shows under
// the address sanitizer; the disk's reference count shows a lost release.
TEST_F(driver_commands, RandomRequestsStayInsideTheirBuffers) {
    machine().reload("[identity]\nLocalSystemUids = 0\n");
    // A fixed seed repeats the same sequence in each run, so the round named in a failure can be
    // reached again.
    std::mt19937 random(0x5EED0019);
    // Gives 0 to n - 1; n must be at least 1, or the upper bound wraps around.
    auto pick = [&random](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    for (int round = 0; round < 3000; ++round) {
        // Covers 0 to 0x1F, so the two numbers without a handler, 0x1C and 0x1F, are drawn as
        // well.
        const std::uint32_t command = pick(0x20);
        const std::uint32_t min = std::max<std::uint32_t>(VXDRV_min_length(command), 76);
        // Mostly around the minimum, sometimes anything from 0 up.
        ULONG in = pick(4) ? min - 2 + pick(40) : pick(2 * min + 1);
        ULONG out = pick(3) ? in : min - 2 + pick(40);
        // At least one byte, so that data() is a real pointer even when both lengths are 0.
        Bytes b(std::max<std::size_t>({in, out, 1}));
        for (std::uint8_t& byte : b) byte = std::uint8_t(pick(256));
        if (b.size() >= 4 && pick(2)) put32(b, layout::header::header_size, 76);
        // Written after the random fill, so the lengths drawn around this command's minimum really
        // meet that command.
        if (b.size() >= 8) put32(b, 4, command);
        // Disks and slots near the real ones half the time.
        for (std::size_t at : {76u, 80u, 84u}) {
            // These offsets follow the header, where many layouts keep their first fields. Small
            // values let more requests get past the disk and slot checks.
            if (at + 4 <= b.size() && pick(2)) put32(b, at, pick(3));
        }
        const KPROCESSOR_MODE mode = pick(2) ? KernelMode : UserMode;
        std::optional<nt::ScopedCaller> user;
        // One round in four runs as an unprivileged user; the optional ends that identity with the
        // round.
        if (pick(4) == 0) user.emplace(nt::user_caller({1001, 1001, {}, 103}));
        vxdrv_dispatch_command(b.data(), in, out, mode);
        // Reuses the buffer as the dispatcher left it, once it can hold the shortest partition
        // request.
        if (b.size() >= VXDRV_PARTITION_REQUEST_MIN && pick(8) == 0)
            vxdrv_partition_request(b.data(), in, out);
        // Checked in every round, so a lost or doubled release is tied to the command that caused
        // it.
        ASSERT_EQ(disk_->reference_count, 1u) << "round " << round << ", command " << command;
    }
}

}  // namespace
