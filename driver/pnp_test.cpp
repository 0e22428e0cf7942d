// Plug and Play and power through the simulated disk bus: which disks join
// the disk table, removal (orderly, surprise, with a reference still held
// or a read still in flight), the paging-file flags, and the requests that
// other device kinds refuse or hand on.

#include "pnp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "disk_info.h"
#include "machine/disk_records.h"
#include "pnp_test_helpers.h"
#include "record_lock.h"
#include "support/driver_fixture.h"
#include "utils.h"

using namespace std::chrono_literals;
using pnp_test::send_request;
using pnp_test::ThreadCall;

namespace {

// Drives the filter's start, removal, paging and power handling through a simulated bus, and
// checks the disk table, the device flags and the log of requests that reached the disk. Where
// timing matters, a gate holds a request at the simulated disk while a ThreadCall runs the
// blocking call, and the test looks at the filter's state before the request is let go. One group
// puts a hand-written lower driver under the filter to get short and failed answers. References
// taken with vxdrv_ref_disk are given back in the test that took them, since they keep a removed
// filter alive.
bool listed(ULONG number) {
    ULONG numbers[VXDRV_MAX_DISKS] = {};
    const ULONG count = vxdrv_list_disks(numbers, VXDRV_MAX_DISKS);
    return std::find(numbers, numbers + count, number) != numbers + count;
}

// The code is the minor function for pnp and power requests and the control code for control
// requests. The log goes back to the last clear_log, so an earlier request can match too.
bool saw(machine::SimDisk& disk, machine::DiskOp op, ULONG code) {
    auto log = disk.faults().log();
    return std::any_of(log.begin(), log.end(), [&](const machine::DiskRequest& r) {
        return r.op == op && r.code == code;
    });
}

bool pageable(const vxdrv_device_extension* disk) {
    return (disk->self->Flags & DO_POWER_PAGABLE) != 0;
}

// The minor codes of a query-remove and a set-power request. The filter has no case of its own for
// query-remove, so it shows plain forwarding.
constexpr UCHAR query_remove = 0x01;
constexpr UCHAR set_power = 0x02;

}  // namespace

class driver_pnp : public DriverFixture {
protected:
    // A disk of its own number with the standard layout, or a failed test.
    vxdrv_device_extension* attach_disk(ULONG number, machine::DiskSpec spec = {}) {
        const NTSTATUS status = attach(number, standard_layout(), std::move(spec));
        EXPECT_EQ(status, STATUS_SUCCESS);
        return NT_SUCCESS(status) ? filter(number) : nullptr;
    }

    // Calls that may outlive the test body live until the boot is halted.
    ThreadCall& on_thread(std::function<NTSTATUS()> call) {
        // Held by pointer, so the reference handed out stays valid when the vector grows.
        calls_.push_back(std::make_unique<ThreadCall>(std::move(call)));
        EXPECT_TRUE(calls_.back()->started());
        return *calls_.back();
    }

    // The boot is halted first because a call may still be waiting in the driver; clearing the
    // list earlier would take the ThreadCall away from under a running request.
    void TearDown() override {
        DriverFixture::TearDown();
        calls_.clear();
    }

private:
    std::vector<std::unique_ptr<ThreadCall>> calls_;
};

// ---- start ------------------------------------------------------------------------

TEST_F(driver_pnp, OnlyNumberedDisksOf512ByteSectorsJoinTheTable) {
    // The table has 128 slots, so 127 is the highest number that joins and 128 the lowest that
    // does not.
    struct Case {
        const char* name;
        ULONG number;
        ULONG sector_size;
        bool removable_read_only;
        bool joins;
    } cases[] = {
        {"512-byte sectors", 1, 512, false, true},
        {"removable and read-only", 2, 512, true, true},
        {"the last slot", 127, 512, false, true},
        {"4096-byte sectors", 3, 4096, false, false},
        {"numbered 128", 128, 512, false, false},
        {"numbered 200", 200, 512, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine::DiskSpec spec;
        spec.sector_size = c.sector_size;
        spec.removable = spec.read_only = c.removable_read_only;
        vxdrv_device_extension* disk = attach_disk(c.number, spec);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(listed(c.number), c.joins);
        // A successful lookup takes a reference, which the next line gives back.
        EXPECT_EQ(vxdrv_ref_disk(c.number) != nullptr, c.joins);
        if (c.joins) vxdrv_unref_disk(disk);
        const ULONG copied = FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE;
        EXPECT_EQ(disk->self->Characteristics & copied, c.removable_read_only ? copied : 0u);

        // Started and still filtering: other PnP requests go down.
        machine::SimDisk& simulated = *bus().disk(c.number);
        EXPECT_TRUE(saw(simulated, machine::DiskOp::pnp, IRP_MN_START_DEVICE));
        EXPECT_EQ(bus().send_pnp(c.number, query_remove), STATUS_SUCCESS);
        EXPECT_TRUE(saw(simulated, machine::DiskOp::pnp, query_remove));
        // Only a disk of 512-byte sectors is asked for its number.
        EXPECT_EQ(saw(simulated, machine::DiskOp::control, IOCTL_STORAGE_GET_DEVICE_NUMBER),
                  c.sector_size == 512);
        // join_disk_table stores the number before testing it against the table size, so 128 and
        // 200 are kept although those disks stay out. A disk of 4096-byte sectors is turned away
        // before the number is asked.
        if (c.sector_size == 512) {
            EXPECT_EQ(disk->disk_number, c.number);
        }
    }
}

// The start loads the disk's information record before the disk joins the table.
TEST_F(driver_pnp, ADiskThatComesBackStartsWithItsRecord) {
    vxdrv_device_extension* disk = filter(0);
    ASSERT_NE(disk, nullptr);
    VXDRV_disk_info info{};
    ULONG limit = 0;
    EXPECT_EQ(vxdrv_get_disk_info(disk, &info, &limit), VXDRV_STATUS_NO_DISK_INFO);
    {
        vxdrv_record_guard guard(disk);
        const ULONG64 info_sector = 7, power_fail[] = {150, 151, 152, 153};
        VXDRV_disk_info recorded{};
        recorded.alg_id = 0x1234;
        ASSERT_EQ(vxdrv_create_disk_info(disk, 1, &info_sector, 4, power_fail, 1, recorded), 0u);
    }

    // The new disk shares the old one's backing, so the sectors written above are still there for
    // the start to load. The backing has to be fetched before the removal, while the bus still has
    // the old disk.
    machine::DiskSpec again;
    again.backing = bus().disk(0)->spec().backing;
    ASSERT_EQ(bus().remove_disk(0, machine::Removal::orderly), STATUS_SUCCESS);
    ASSERT_EQ(bus().attach_disk(again), STATUS_SUCCESS);
    disk = filter(0);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(vxdrv_get_disk_info(disk, &info, &limit), 0u);
    EXPECT_EQ(info.alg_id, 0x1234u);
    EXPECT_EQ(disk->info_sector_count, 1u);
    EXPECT_TRUE(listed(0));
}

namespace {

// A lower device whose answers to the two start questions a row chooses.
struct LowerAnswers {
    // The defaults describe a healthy disk with number 5, so a row names just what goes wrong.
    NTSTATUS start_status = STATUS_SUCCESS;
    NTSTATUS geometry_status = STATUS_SUCCESS;
    ULONG geometry_bytes = sizeof(DISK_GEOMETRY);
    NTSTATUS number_status = STATUS_SUCCESS;
    ULONG number_bytes = sizeof(STORAGE_DEVICE_NUMBER);
    ULONG number = 5;
};
// A global because a dispatch routine gets nothing from the test but the device and the request. A
// row must set it before it starts its device.
LowerAnswers lower_answers;

// Completes the request with at most room bytes; a byte count below the record's size makes a
// short answer, as 23 of the 24 bytes of DISK_GEOMETRY. A failed status reports 0 bytes. The
// request may be gone after IoCompleteRequest, so the status returned is the parameter and is not
// read back from it.
NTSTATUS answer(PIRP irp, NTSTATUS status, const void* record, ULONG length, ULONG room) {
    const ULONG copied = std::min(length, room);
    if (NT_SUCCESS(status) && record && copied)
        std::memcpy(irp->AssociatedIrp.SystemBuffer, record, copied);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? copied : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS lower_dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const LowerAnswers& a = lower_answers;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        const ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
            DISK_GEOMETRY geometry{};
            geometry.BytesPerSector = 512;
            return answer(irp, a.geometry_status, &geometry, a.geometry_bytes, room);
        }
        case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
            STORAGE_DEVICE_NUMBER number{FILE_DEVICE_DISK, a.number, 0};
            return answer(irp, a.number_status, &number, a.number_bytes, room);
        }
        default: return answer(irp, STATUS_INVALID_DEVICE_REQUEST, nullptr, 0, 0);
        }
    }
    const bool start =
        stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_START_DEVICE;
    // Requests other than controls and the start, reads and removal among them, succeed with 0
    // bytes, which lets each row's removal go through.
    return answer(irp, start ? a.start_status : STATUS_SUCCESS, nullptr, 0, 0);
}

NTSTATUS lower_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& slot : driver->MajorFunction) slot = lower_dispatch;
    return STATUS_SUCCESS;
}

}  // namespace

TEST_F(driver_pnp, ADiskThatCannotBeMeasuredOrNumberedStartsOutsideTheTable) {
    // The kept number shows how far join_disk_table got. It stays 0 when the start or the geometry
    // fails, because the number is not asked for; it is 0xFFFFFFFF when the number query fails or
    // is short. An answer of 8 bytes already holds DeviceNumber but is refused for being less than
    // the full record.
    struct Case {
        const char* name;
        LowerAnswers answers;
        bool joins;
        ULONG number;  // as the filter keeps it
    } cases[] = {
        {"both answered", {}, true, 5},
        {"geometry fails", {.geometry_status = STATUS_DEVICE_DATA_ERROR}, false, 0},
        {"geometry short", {.geometry_bytes = sizeof(DISK_GEOMETRY) - 1}, false, 0},
        {"number fails", {.number_status = STATUS_DEVICE_DATA_ERROR}, false, 0xFFFFFFFF},
        {"number short", {.number_bytes = 8}, false, 0xFFFFFFFF},
        {"start fails below", {.start_status = STATUS_DEVICE_DATA_ERROR}, false, 0},
    };
    ASSERT_EQ(load_driver(u"lowerdisk", lower_entry), STATUS_SUCCESS);
    PDRIVER_OBJECT lower_driver = kernel().driver(u"lowerdisk");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lower_answers = c.answers;
        PDEVICE_OBJECT lower = nullptr;
        ASSERT_EQ(IoCreateDevice(lower_driver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &lower),
                  STATUS_SUCCESS);
        // A device created outside a driver's entry keeps this flag until its creator clears it,
        // and nothing can be attached to it before that.
        lower->Flags &= ~DO_DEVICE_INITIALIZING;
        ASSERT_EQ(vxdrv_add_device(driver(), lower), STATUS_SUCCESS);
        // The reference keeps the filter's device object from being freed until it is dropped
        // below, after the removal.
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(lower);
        auto* disk = static_cast<vxdrv_device_extension*>(top->DeviceExtension);

        EXPECT_EQ(send_request(top, IRP_MJ_PNP, IRP_MN_START_DEVICE), c.answers.start_status);
        EXPECT_EQ(listed(5), c.joins);
        EXPECT_EQ(disk->disk_number, c.number);

        EXPECT_EQ(send_request(top, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_FALSE(listed(5));
        ObDereferenceObject(top);
        IoDeleteDevice(lower);
    }
}

// ---- removal ----------------------------------------------------------------------

TEST_F(driver_pnp, RemovalTakesTheDiskOutOfTheTableAndEndsItsFilter) {
    // Both rounds use number 1, so the second attach also shows that the first removal freed the
    // slot.
    for (auto how : {machine::Removal::orderly, machine::Removal::surprise}) {
        const bool surprise = how == machine::Removal::surprise;
        SCOPED_TRACE(surprise ? "surprise" : "orderly");
        ASSERT_NE(attach_disk(1), nullptr);
        ASSERT_TRUE(listed(1));
        machine::SimDisk& simulated = *bus().disk(1);
        PDEVICE_OBJECT pdo = simulated.device();
        // Keeps the disk's device object readable for the AttachedDevice check after the bus has
        // removed the disk.
        ObReferenceObject(pdo);

        EXPECT_EQ(bus().remove_disk(1, how), STATUS_SUCCESS);
        EXPECT_EQ(saw(simulated, machine::DiskOp::pnp, IRP_MN_SURPRISE_REMOVAL), surprise);
        EXPECT_TRUE(saw(simulated, machine::DiskOp::pnp, IRP_MN_REMOVE_DEVICE));
        EXPECT_FALSE(listed(1));
        EXPECT_EQ(vxdrv_ref_disk(1), nullptr);
        EXPECT_EQ(pdo->AttachedDevice, nullptr) << "the filter is detached";
        ObDereferenceObject(pdo);
    }
}

// A command that still holds the old disk must not take the slot from a new
// disk started with the same number.
TEST_F(driver_pnp, ADiskReaddedUnderItsNumberKeepsItsSlotWhenTheOldOneIsReleased) {
    // Stands for a command in progress: this reference keeps the old extension alive after
    // vxdrv_pnp_remove has dropped the filter's own.
    vxdrv_device_extension* old_disk = vxdrv_ref_disk(0);
    ASSERT_NE(old_disk, nullptr);
    ASSERT_EQ(bus().remove_disk(0, machine::Removal::orderly), STATUS_SUCCESS);
    EXPECT_EQ(old_disk->removed, 1u);
    EXPECT_EQ(vxdrv_ref_disk(0), nullptr) << "a removed disk is not handed out";
    // The removal has closed the remove lock, so disk_pnp fails to acquire it and completes the
    // request itself; nothing is sent to the lower device.
    EXPECT_EQ(send_request(old_disk->self, IRP_MJ_PNP, query_remove), STATUS_DELETE_PENDING);

    vxdrv_device_extension* new_disk = attach_disk(0);
    ASSERT_NE(new_disk, nullptr);
    ASSERT_NE(new_disk, old_disk);
    EXPECT_TRUE(listed(0));

    vxdrv_unref_disk(old_disk);  // the command ends: the old filter goes
    EXPECT_TRUE(listed(0));
    EXPECT_EQ(vxdrv_ref_disk(0), new_disk);
    vxdrv_unref_disk(new_disk);
}

TEST_F(driver_pnp, RemovalWaitsForAReadStillInFlight) {
    machine::SimDisk& simulated = *bus().disk(0);
    // The disk holds the read, and the removal behind it, until released.
    const int gate = simulated.faults().add_gate([](const machine::DiskRequest& r) {
        return r.op == machine::DiskOp::read ||
               (r.op == machine::DiskOp::pnp && r.code == IRP_MN_REMOVE_DEVICE);
    });
    vxdrv_device_extension* disk = filter(0);
    ASSERT_NE(disk, nullptr);

    std::vector<UCHAR> buffer(VXDRV_SECTOR_SIZE);
    KEVENT read_done;
    KeInitializeEvent(&read_done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK read_io{};
    LARGE_INTEGER offset{};
    PIRP read = IoBuildSynchronousFsdRequest(IRP_MJ_READ, disk->self, buffer.data(),
                                             VXDRV_SECTOR_SIZE, &offset, &read_done, &read_io);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(IoCallDriver(disk->self, read), STATUS_PENDING);

    ThreadCall& removal = on_thread([this] { return bus().send_pnp(0, IRP_MN_REMOVE_DEVICE); });
    // Two pending requests mean that the read and the removal have both reached the disk.
    // vxdrv_pnp_remove then goes on to wait in IoReleaseRemoveLockAndWait, and it marks the disk
    // removed after that wait, so the flag must still be 0.
    ASSERT_TRUE(pnp_test::eventually([&] { return simulated.pending() == 2; }));
    EXPECT_FALSE(removal.finishes_within(200ms));
    EXPECT_EQ(disk->removed, 0u) << "the removal went on past the read";
    EXPECT_TRUE(listed(0));

    ASSERT_TRUE(simulated.release_gate(gate));
    // The read writes into this function's buffer, event and status block, so it must be complete
    // before they go out of scope.
    KeWaitForSingleObject(&read_done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(read_io.Status, STATUS_SUCCESS);
    ASSERT_TRUE(removal.finishes_within(5s));
    EXPECT_EQ(removal.status(), STATUS_SUCCESS);
    EXPECT_FALSE(listed(0));
}

// ---- paging files -----------------------------------------------------------------

TEST_F(driver_pnp, PageableIsClearWhileTheDiskHoldsAPagingFile) {
    vxdrv_device_extension* disk = filter(0);
    ASSERT_NE(disk, nullptr);
    EXPECT_TRUE(pageable(disk));
    // While one file stays, the flag stays clear: going from 2 to 1 is a departure, but
    // vxdrv_pnp_paging sets the flag early only when the count before it is 1.
    struct Step {
        bool in_path;
        ULONG count;
        bool pageable;
    } steps[] = {{true, 1, false}, {true, 2, false}, {false, 1, false}};
    for (const auto& s : steps) {
        EXPECT_EQ(bus().notify_paging(0, s.in_path), STATUS_SUCCESS);
        EXPECT_EQ(disk->paging_count, s.count);
        EXPECT_EQ(pageable(disk), s.pageable);
    }

    // The flag is back before the stack below hears that the last one goes.
    machine::SimDisk& simulated = *bus().disk(0);
    const int gate = simulated.faults().add_gate([](const machine::DiskRequest& r) {
        return r.op == machine::DiskOp::pnp && r.code == IRP_MN_DEVICE_USAGE_NOTIFICATION;
    });
    // The notification needs its own thread, because vxdrv_forward_synchronous blocks until the
    // gated request is completed below.
    ThreadCall& last = on_thread([this] { return bus().notify_paging(0, false); });
    ASSERT_TRUE(pnp_test::eventually([&] { return simulated.pending() == 1; }));
    EXPECT_TRUE(pageable(disk));
    ASSERT_TRUE(simulated.release_gate(gate));
    ASSERT_TRUE(last.finishes_within(5s));
    EXPECT_EQ(last.status(), STATUS_SUCCESS);
    EXPECT_EQ(disk->paging_count, 0u);
    EXPECT_TRUE(pageable(disk));
}

// A notification that a paging file goes from a disk that holds none leaves
// the count at zero, so the next paging file still clears the flag.
TEST_F(driver_pnp, hardening_APagingFileGoingFromADiskWithoutOneKeepsTheCountAtZero) {
    vxdrv_device_extension* disk = filter(0);
    ASSERT_NE(disk, nullptr);
    // With the count at 0 neither the early flag change nor the decrement applies. Were the count
    // taken below zero, the next arrival would bring it to 0 instead of 1, and the flag is cleared
    // at exactly 1.
    EXPECT_EQ(bus().notify_paging(0, false), STATUS_SUCCESS);
    EXPECT_EQ(disk->paging_count, 0u);
    EXPECT_TRUE(pageable(disk));
    EXPECT_EQ(bus().notify_paging(0, true), STATUS_SUCCESS);
    EXPECT_EQ(disk->paging_count, 1u);
    EXPECT_FALSE(pageable(disk));
}

// In the first row the count is 1, so the driver sets the flag before forwarding and has to clear
// it again on failure. In the second the flag would be cleared after success, so it stays set
// throughout. The count changes on success alone and must match count_before.
TEST_F(driver_pnp, AFailedPagingNotificationTakesBackOnlyWhatItSet) {
    struct Case {
        const char* name;
        ULONG number;
        bool files_before;  // one paging file already on the disk
        bool in_path;
        bool pageable_while_held;
        bool pageable_after;
    } cases[] = {
        {"the last one going fails", 1, true, false, true, false},
        {"the first one coming fails", 2, false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(attach_disk(c.number), nullptr);
        if (c.files_before) {
            ASSERT_EQ(bus().notify_paging(c.number, true), STATUS_SUCCESS);
        }
        vxdrv_device_extension* disk = vxdrv_ref_disk(c.number);  // survives the removal
        ASSERT_NE(disk, nullptr);
        const ULONG count_before = disk->paging_count;

        machine::SimDisk& simulated = *bus().disk(c.number);
        // This gate is not released; the held request ends when the disk is removed, which gives
        // the failure the row needs.
        simulated.faults().add_gate([](const machine::DiskRequest& r) {
            return r.op == machine::DiskOp::pnp && r.code == IRP_MN_DEVICE_USAGE_NOTIFICATION;
        });
        // Copied by value, since the call runs on another thread and its object outlives this loop
        // round.
        const ULONG number = c.number;
        const bool in_path = c.in_path;
        ThreadCall& notice =
            on_thread([this, number, in_path] { return bus().notify_paging(number, in_path); });
        ASSERT_TRUE(pnp_test::eventually([&] { return simulated.pending() == 1; }));
        EXPECT_EQ(pageable(disk), c.pageable_while_held);

        // The disk goes away: the held notification fails.
        EXPECT_EQ(bus().remove_disk(c.number, machine::Removal::orderly), STATUS_SUCCESS);
        ASSERT_TRUE(notice.finishes_within(5s));
        EXPECT_EQ(notice.status(), STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(pageable(disk), c.pageable_after);
        EXPECT_EQ(disk->paging_count, count_before);
        vxdrv_unref_disk(disk);
    }
}

// ---- other devices and power ------------------------------------------------------

TEST_F(driver_pnp, OtherDeviceKindsRefuseOrHandOnPlugAndPlay) {
    PDEVICE_OBJECT control = vxdrv_globals.control_device;
    EXPECT_EQ(send_request(control, IRP_MJ_PNP, query_remove), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(send_request(control, IRP_MJ_POWER, set_power), STATUS_NOT_IMPLEMENTED);

    // Devices of the other kinds, as the volume code makes them.
    auto make = [&](UCHAR kind, PDEVICE_OBJECT lower) {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver(), sizeof(vxdrv_extension_header), nullptr,
                                 FILE_DEVICE_DISK, 0, FALSE, &device),
                  STATUS_SUCCESS);
        auto* header = static_cast<vxdrv_extension_header*>(device->DeviceExtension);
        header->kind = kind;
        header->lower_device = lower;
        // One more stack location than the device below, so a request sent here has one left for
        // the lower driver when it is forwarded.
        if (lower) device->StackSize = static_cast<CCHAR>(lower->StackSize + 1);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    };
    machine::SimDisk& simulated = *bus().disk(0);
    PDEVICE_OBJECT volume = make(VXDRV_KIND_VOLUME, nullptr);
    PDEVICE_OBJECT unc = make(VXDRV_KIND_UNC, simulated.device());
    PDEVICE_OBJECT lone_unc = make(VXDRV_KIND_UNC, nullptr);

    EXPECT_EQ(send_request(volume, IRP_MJ_PNP, query_remove), STATUS_NOT_IMPLEMENTED);
    simulated.faults().clear_log();
    EXPECT_EQ(send_request(unc, IRP_MJ_PNP, query_remove), STATUS_SUCCESS);
    EXPECT_TRUE(saw(simulated, machine::DiskOp::pnp, query_remove)) << "handed to the device below";
    EXPECT_EQ(send_request(lone_unc, IRP_MJ_PNP, query_remove), STATUS_SUCCESS);
    // vxdrv_dispatch_power passes requests on for disk filters alone, so this one is refused
    // although there is a device below.
    EXPECT_EQ(send_request(unc, IRP_MJ_POWER, set_power), STATUS_NOT_IMPLEMENTED);

    for (PDEVICE_OBJECT device : {volume, unc, lone_unc}) IoDeleteDevice(device);
}

namespace {

// Shared by two boots, because vxdrv_dispatch_power has two ways down: PoStartNextPowerIrp and
// PoCallDriver up to major version 5, IofCallDriver above it. Either way the disk must log the
// request.
void power_goes_down(machine::DiskBus& bus) {
    machine::SimDisk& simulated = *bus.disk(0);
    simulated.faults().clear_log();
    EXPECT_EQ(bus.send_power(0, set_power), STATUS_SUCCESS);
    EXPECT_TRUE(saw(simulated, machine::DiskOp::power, set_power));
}

}  // namespace

TEST_F(driver_pnp, PowerRequestsOfADiskGoDown) { power_goes_down(bus()); }

class driver_pnp_version6 : public DriverFixture {
protected:
    nt::BootRecord boot_record() const override {
        nt::BootRecord record;
        record.major_version = 6;
        record.minor_version = 0;
        record.build_number = 6000;
        return record;
    }
};

TEST_F(driver_pnp_version6, PowerRequestsOfADiskGoDown) { power_goes_down(bus()); }
