// Faults of a simulated disk seen through its stack: the write budget and a
// reboot, gates and removal, bad sectors, completion at DISPATCH_LEVEL,
// refused transfers, failing control codes and the request log.

#include "machine/disk_faults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "disk_fixture.h"
#include "nt/object.h"
#include "win32/file_syscalls_test_hooks.h"

namespace machine_test {
namespace {

class OneDisk : public OneDiskFixture {
protected:
    void SetUp() override {
        OneDiskFixture::SetUp();
        attach();
    }
};

struct BudgetCase {
    std::uint64_t budget;
    std::uint64_t persisted;
    NTSTATUS write_status;
};

class WriteBudget : public OneDisk, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(WriteBudget, PersistsInOrderUpToTheBudgetThenEverythingFailsAndRebootReadsIt) {
    const BudgetCase c = GetParam();
    const auto data = pattern(8 * 512, 3);
    disk().faults().set_write_budget(c.budget);
    EXPECT_EQ(write(top_of(0), 100 * 512, data).status, c.write_status);
    EXPECT_TRUE(disk().faults().power_lost());
    EXPECT_EQ(read(top_of(0), 0, 512).status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(write(top_of(0), 200 * 512, pattern(512, 1)).status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(control(top_of(0), IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 24).status, STATUS_DEVICE_NOT_READY);

    reboot_disks();
    attach();
    Result back = read(top_of(0), 100 * 512, 8 * 512);
    ASSERT_EQ(back.status, STATUS_SUCCESS);
    std::vector<std::byte> expected(8 * 512);
    std::copy(data.begin(), data.begin() + std::ptrdiff_t(c.persisted * 512), expected.begin());
    EXPECT_EQ(back.data, expected);
    EXPECT_EQ(read(top_of(0), 200 * 512, 512).data, std::vector<std::byte>(512));
}

INSTANTIATE_TEST_SUITE_P(Table, WriteBudget,
                         ::testing::Values(BudgetCase{0, 0, STATUS_DEVICE_NOT_READY},
                                           BudgetCase{3, 3, STATUS_DEVICE_NOT_READY},
                                           BudgetCase{8, 8, STATUS_SUCCESS}),
                         [](const auto& info) { return "budget" + std::to_string(info.param.budget); });

TEST_F(OneDisk, RemovalCompletesAGatedReadWithNoSuchDeviceBeforeTheRemoveArrives) {
    const int gate = disk().faults().add_gate(
        [](const machine::DiskRequest& r) { return r.op == machine::DiskOp::read; });
    std::vector<std::byte> buffer(512);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = 512;
    PDEVICE_OBJECT pdo = disk().device();
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, top_of(0), buffer.data(), 512, &at, &event, &io);
    ASSERT_EQ(IoCallDriver(top_of(0), irp), STATUS_PENDING);
    EXPECT_EQ(disk().pending(), 1u);
    EXPECT_EQ(KeReadStateEvent(&event), 0);

    ObReferenceObject(pdo);
    ASSERT_EQ(bus().remove_disk(0, machine::Removal::orderly), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(io.Status, STATUS_NO_SUCH_DEVICE);
    std::vector<FilterEvent> events = filter_events();
    std::size_t failed = events.size(), removed = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == FilterEvent::completion && events[i].status == STATUS_NO_SUCH_DEVICE) failed = i;
        if (events[i].major == IRP_MJ_PNP && events[i].minor == IRP_MN_REMOVE_DEVICE) removed = i;
    }
    EXPECT_LT(failed, removed);
    EXPECT_FALSE(disk().release_gate(gate + 1));
    EXPECT_EQ(read(pdo, 0, 512).status, STATUS_NO_SUCH_DEVICE);
    ObDereferenceObject(pdo);
}

TEST_F(OneDisk, ReleasedGateLetsTheReadFinish) {
    const int gate = disk().faults().add_gate(
        [](const machine::DiskRequest& r) { return r.op == machine::DiskOp::write; });
    std::vector<std::byte> buffer = pattern(512, 4);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = 7 * 512;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, top_of(0), buffer.data(), 512, &at, &event, &io);
    ASSERT_EQ(IoCallDriver(top_of(0), irp), STATUS_PENDING);
    EXPECT_EQ(read(top_of(0), 7 * 512, 512).data, std::vector<std::byte>(512)) << "reads pass the gate";
    ASSERT_TRUE(disk().release_gate(gate));
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(read(top_of(0), 7 * 512, 512).data, buffer);
}

TEST_F(OneDisk, BadSectorFailsTheWholeRequest) {
    ASSERT_EQ(write(top_of(0), 100 * 512, pattern(4 * 512, 2)).status, STATUS_SUCCESS);
    disk().faults().add_bad_sector(102, machine::BadFor::read);
    Result r = read(top_of(0), 100 * 512, 4 * 512);
    EXPECT_EQ(r.status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(read(top_of(0), 96 * 512, 4 * 512).status, STATUS_SUCCESS);
    EXPECT_EQ(write(top_of(0), 102 * 512, pattern(512, 8)).status, STATUS_SUCCESS) << "bad for reads only";
    disk().faults().add_bad_sector(50, machine::BadFor::write);
    EXPECT_EQ(write(top_of(0), 48 * 512, pattern(4 * 512, 8)).status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(read(top_of(0), 48 * 512, 4 * 512).data, std::vector<std::byte>(4 * 512)) << "nothing written";
}

// The machine's disk full, as the image's file system answers (ENOSPC or
// EDQUOT through the platform's file calls) or as the kernel host's fault
// has it: the write fails with STATUS_DISK_FULL and changes nothing, and the
// disk is full until it sees room. A write into a block the image holds
// shows none (a full file system takes it); one that took a new block does,
// and so does the file system's word, which it gives for ENOSPC (here it
// has room) but not for a quota.
TEST_F(OneDisk, faults_ADiskRefusedForRoomIsFullUntilItSeesRoom) {
    struct Case {
        const char* name;
        int error;  // 0: the no-room fault
        bool full_after_refusal, full_once_refusals_end;
    };
    const Case cases[] = {
        {"ENOSPC on a file system that has room", ENOSPC, false, false},
        {"EDQUOT, whose room statvfs does not show", EDQUOT, true, true},
        {"the no-room fault, switched off", 0, true, false},
    };
    constexpr std::uint64_t held = 100, hole = 3000;  // sectors
    const auto full = [this] { return disk().faults().medium_full(disk().store()); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(write(top_of(0), held * 512, pattern(512, 3)).status, STATUS_SUCCESS);
        const int image = ::open(image_path("disk.img").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(image, 0);
        ASSERT_EQ(::fallocate(image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, hole * 512, 4096), 0);
        ::close(image);
        std::optional<win32::FailNthCall> refusal;
        if (c.error) refusal.emplace(win32::FileFault::write, 1, c.error, win32::FaultPersistence::from_then_on);
        else disk().faults().set_no_room(true);
        EXPECT_EQ(write(top_of(0), hole * 512, pattern(512, 4)).status, STATUS_DISK_FULL);
        EXPECT_EQ(read(top_of(0), hole * 512, 512).data, std::vector<std::byte>(512)) << "nothing written";
        EXPECT_EQ(full(), c.full_after_refusal);
        refusal.reset();
        disk().faults().set_no_room(false);
        EXPECT_EQ(write(top_of(0), held * 512, pattern(512, 5)).status, STATUS_SUCCESS);
        EXPECT_EQ(full(), c.full_once_refusals_end) << "a write into a held block shows no room";
        EXPECT_EQ(write(top_of(0), hole * 512, pattern(512, 4)).status, STATUS_SUCCESS);
        EXPECT_FALSE(full()) << "a write that took a new block";
        EXPECT_EQ(read(top_of(0), hole * 512, 512).data, pattern(512, 4));
    }
}

TEST_F(OneDisk, AsyncCompletionComesFromAWorkerAtDispatchLevel) {
    disk().faults().set_async_completion(true);
    const auto data = pattern(2048, 6);
    ASSERT_EQ(write(top_of(0), 300 * 512, data).status, STATUS_SUCCESS);
    Result r = read(top_of(0), 300 * 512, 2048);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, data);
    int completions = 0;
    for (const FilterEvent& e : filter_events()) {
        if (e.kind != FilterEvent::completion) continue;
        ++completions;
        EXPECT_EQ(e.irql, DISPATCH_LEVEL);
    }
    EXPECT_EQ(completions, 2);
}

TEST_F(OneDisk, RefusesTransfersThatAreUnalignedOrLeaveTheDisk) {
    struct Case { std::uint64_t offset; ULONG length; };
    for (const Case& c : {Case{100, 512}, Case{512, 100}, Case{4095 * 512, 1024}, Case{4096 * 512, 512},
                          Case{~std::uint64_t(0) - 511, 512}}) {
        EXPECT_EQ(read(top_of(0), c.offset, c.length).status, STATUS_INVALID_PARAMETER) << c.offset;
    }
    EXPECT_EQ(read(top_of(0), 4095 * 512, 512).status, STATUS_SUCCESS);
}

TEST_F(OneDisk, FailedControlCodeAndRequestLog) {
    disk().faults().fail_control_code(IOCTL_DISK_GET_DRIVE_GEOMETRY, STATUS_IO_TIMEOUT);
    EXPECT_EQ(control(top_of(0), IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 24).status, STATUS_IO_TIMEOUT);
    disk().faults().fail_control_code(IOCTL_DISK_GET_DRIVE_GEOMETRY, STATUS_SUCCESS);
    EXPECT_EQ(control(top_of(0), IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 24).status, STATUS_SUCCESS);

    disk().faults().clear_log();
    read(top_of(0), 10 * 512, 3 * 512);
    write(disk().volumes()[0]->device(), 512, pattern(512, 1));
    std::vector<machine::DiskRequest> log = disk().faults().log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].op, machine::DiskOp::read);
    EXPECT_EQ(log[0].first, 10u);
    EXPECT_EQ(log[0].count, 3u);
    EXPECT_EQ(log[0].device, disk().device());
    EXPECT_EQ(log[1].op, machine::DiskOp::write);
    EXPECT_EQ(log[1].first, 65u);

    // Off, as a running machine has it: nothing kept, the disk serves on.
    disk().faults().set_logging(false);
    EXPECT_TRUE(disk().faults().log().empty());
    EXPECT_EQ(read(top_of(0), 10 * 512, 512).status, STATUS_SUCCESS);
    EXPECT_TRUE(disk().faults().log().empty());
}

TEST_F(OneDisk, PagingPowerAndSurpriseRemovalReachTheDisk) {
    EXPECT_EQ(bus().notify_paging(0, true), STATUS_SUCCESS);
    EXPECT_EQ(bus().send_power(0, 0x02), STATUS_SUCCESS);
    EXPECT_EQ(bus().send_pnp(0, 0x01), STATUS_SUCCESS);
    ASSERT_EQ(bus().remove_disk(0, machine::Removal::surprise), STATUS_SUCCESS);
    EXPECT_TRUE(disk().removed());
    EXPECT_EQ(kernel().device(u"\\??\\C:"), nullptr);
    EXPECT_EQ(bus().remove_disk(0, machine::Removal::orderly), STATUS_NO_SUCH_DEVICE);
    std::vector<machine::DiskRequest> log = disk().faults().log();
    std::vector<ULONG> minors;
    for (const auto& r : log)
        if (r.op == machine::DiskOp::pnp) minors.push_back(r.code);
    EXPECT_EQ(minors, (std::vector<ULONG>{IRP_MN_START_DEVICE, IRP_MN_DEVICE_USAGE_NOTIFICATION, 0x01,
                                          IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
    attach();  // the same number again after removal
    EXPECT_FALSE(bus().disk(0)->removed());
}

}  // namespace
}  // namespace machine_test
