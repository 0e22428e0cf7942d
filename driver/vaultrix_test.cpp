// Driver start-up: algorithm discovery and its failures, the control
// device and its link, reloading in one process, and the disk filter's
// attachment with requests passing through it.

#include "vaultrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "machine/algdrv_standin.h"
#include "support/driver_fixture.h"
#include "support/kernel_fixture.h"
#include "support/temp_machine.h"
#include "utils.h"
#include "worker_pool_test_helpers.h"

namespace {

using machine::AlgBackend;

// Algorithm drivers that answer the interface request badly, one way per
// device: a failed request, a non-zero status, a short answer, or a table
// without its get-info entry.
enum class BadAnswer : UCHAR { fail, status, short_answer, no_get_info };

// Extension of the bad algorithm devices. One dispatch routine serves all four of them, and this
// field, set once per device at creation, tells it which bad answer to give.
struct BadAlgExtension {
    BadAnswer how;
};

// Creates, closes and the like succeed, so that a bad answer shows up only at the interface
// request itself.
NTSTATUS bad_alg_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return vxdrv_complete_irp(irp, STATUS_SUCCESS, 0);
    auto* request = static_cast<VXALG_interface_request*>(irp->AssociatedIrp.SystemBuffer);
    switch (static_cast<BadAlgExtension*>(device->DeviceExtension)->how) {
    case BadAnswer::fail: return vxdrv_complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    // The request completes well and at full length; just the status field inside the answer
    // reports a failure, so a caller looking at the NTSTATUS alone would miss it.
    case BadAnswer::status: request->status = 1; break;
    // Success with too few bytes returned: here the returned length is the sole sign that the
    // answer can't be used.
    case BadAnswer::short_answer: return vxdrv_complete_irp(irp, STATUS_SUCCESS, 10);
    // Status and length are both good, and the table stays as the caller sent it because nothing
    // is written to it.
    case BadAnswer::no_get_info: request->status = 0; break;
    }
    return vxdrv_complete_irp(irp, STATUS_SUCCESS, sizeof(VXALG_interface_request));
}

// The devices take the numbers 01, 02, 04 and 06, which leaves 05 free for a good driver standing
// between two bad ones.
NTSTATUS bad_alg_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        driver->MajorFunction[major] = bad_alg_dispatch;
    const struct {
        const char16_t* name;
        BadAnswer how;
    } devices[] = {{u"\\Device\\VXALG01", BadAnswer::fail},
                   {u"\\Device\\VXALG02", BadAnswer::status},
                   {u"\\Device\\VXALG04", BadAnswer::short_answer},
                   {u"\\Device\\VXALG06", BadAnswer::no_get_info}};
    for (const auto& d : devices) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, d.name);
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status = IoCreateDevice(driver, sizeof(BadAlgExtension), &name,
                                         FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        if (!NT_SUCCESS(status)) return status;
        // The kind is stored before the initializing flag is cleared, because the device can't be
        // opened while the flag is set. A zeroed extension would otherwise read as
        // BadAnswer::fail.
        static_cast<BadAlgExtension*>(device->DeviceExtension)->how = d.how;
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return STATUS_SUCCESS;
}

// Fixture for tests that load the driver themselves: each first installs the algorithm drivers it
// wants, then calls load().
class driver_startup : public KernelFixture {
protected:
    // Opens a test backend that reports the given id. The fixture keeps ownership; the reference
    // stays good when the vector grows, because the vector holds pointers. Tests use backends_[n]
    // for the backend of the n-th call, counted from 0.
    AlgBackend& backend(DWORD id) {
        backends_.emplace_back();
        EXPECT_EQ(AlgBackend::open("builtin:test", backends_.back(), id), STATUS_SUCCESS);
        return *backends_.back();
    }
    NTSTATUS load() { return load_driver(u"Vaultrix", DriverEntry); }

    // The order matters: the kernel is halted and torn down first, and the backends go last, since
    // the driver's registry holds function pointers taken from their tables.
    void TearDown() override {
        kernel().halt();
        KernelFixture::TearDown();
        backends_.clear();
    }

    std::vector<std::unique_ptr<AlgBackend>> backends_;

private:
    TempMachine machine_;
};

// The ids in registry order, which is the order in which the driver accepted the algorithms.
// Entries from algorithm_count on don't count.
std::vector<ULONG> registered_ids() {
    std::vector<ULONG> ids;
    for (ULONG i = 0; i < vxdrv_globals.algorithm_count; ++i)
        ids.push_back(vxdrv_globals.algorithms[i].id);
    return ids;
}

TEST_F(driver_startup, WithoutAlgorithmDriversNothingIsCreated) {
    EXPECT_EQ(load(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kernel().device(u"\\Device\\Vaultrix"), nullptr);
    EXPECT_EQ(kernel().device(u"\\DosDevices\\VAULTRIX"), nullptr);
    // The create entry is not the driver's own, so the entry routine gave up before it filled the
    // dispatch table.
    EXPECT_NE(kernel().driver(u"Vaultrix")->MajorFunction[IRP_MJ_CREATE], vxdrv_dispatch_create);
}

TEST_F(driver_startup, NumberedNamesComeFirstAndTheBareNameLast) {
    // The bare name is installed first and the numbered one second, the reverse of the expected
    // registry order, so the result can't simply come from the order of installation.
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"", backend(0x77)), STATUS_SUCCESS);
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"03", backend(0x12)), STATUS_SUCCESS);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    EXPECT_EQ(registered_ids(), (std::vector<ULONG>{0x12, 0x77}));
    // Registry entry 0 is id 0x12, which was the second backend opened, hence backends_[1].
    EXPECT_EQ(vxdrv_globals.algorithms[0].table.crypt_blocks,
              backends_[1]->table().crypt_blocks);
    EXPECT_EQ(vxdrv_globals.key_algorithm_id, VXDRV_NO_ALGORITHM);
    // 0 is a valid registry index, so "no key" needs a value of its own here too.
    EXPECT_EQ(vxdrv_globals.key_index, VXDRV_NO_ALGORITHM);
}

TEST_F(driver_startup, AlgorithmDriversThatAnswerBadlyAreSkipped) {
    ASSERT_EQ(load_driver(u"BadAlg", bad_alg_entry), STATUS_SUCCESS);
    // With nothing but bad drivers present, the load must end just as it does with no drivers at
    // all.
    EXPECT_EQ(load(), STATUS_UNSUCCESSFUL);

    reboot();
    ASSERT_EQ(load_driver(u"BadAlg", bad_alg_entry), STATUS_SUCCESS);
    // A good driver at 05 comes after the bad 04 and before the bad 06, so the search has to go on
    // past a bad answer and a later one must not undo what was found.
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"05", backend(0x21)), STATUS_SUCCESS);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    EXPECT_EQ(registered_ids(), std::vector<ULONG>{0x21});
}

TEST_F(driver_startup, EveryLoadStartsFromAFreshState) {
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"00", backend(0x12)), STATUS_SUCCESS);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    // Marks the state with values a fresh load never leaves. They live in a global that outlasts
    // the simulated reboot, so only the entry routine can clear them.
    vxdrv_globals.key_algorithm_id = 0x12;
    vxdrv_globals.crypt_slots[5][0] = 1;

    reboot();
    // The backend belongs to the fixture and survives the reboot, so the same one is installed
    // again. The count of 1 below shows that the earlier registration was not kept.
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"00", *backends_[0]), STATUS_SUCCESS);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    EXPECT_EQ(vxdrv_globals.algorithm_count, 1u);
    EXPECT_EQ(vxdrv_globals.key_algorithm_id, VXDRV_NO_ALGORITHM);
    EXPECT_EQ(vxdrv_globals.crypt_slots[5][0], 0);
    EXPECT_EQ(vxdrv_globals.driver, kernel().driver(u"Vaultrix"));
}

TEST_F(driver_startup, WithoutTheLinkThereIsNoControlDevice) {
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"00", backend(0x12)), STATUS_SUCCESS);
    // An algorithm is present, so the load gets past that check and the failure comes from the
    // link alone. The control device must not stay behind without its link.
    kernel().faults().create_link.fail_nth(1);
    EXPECT_EQ(load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(kernel().device(u"\\Device\\Vaultrix"), nullptr);
}

TEST_F(driver_startup, TheVolumeDirectoryIsMade) {
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"00", backend(0x12)), STATUS_SUCCESS);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    nt::NameTarget target;
    ASSERT_EQ(nt::resolve_name(u"\\Device\\VaultrixFSVolumes", nt::LastLink::open, target),
              STATUS_SUCCESS);
    // The name must resolve to an object directory, since volume devices are to be named inside
    // it.
    EXPECT_EQ(target.kind, nt::NameTarget::Kind::directory);
}

// The crypt workers run from the entry to the unload; a halt ends them
// too (the fixture's teardown checks that no system thread survives it).
TEST_F(driver_startup, CryptWorkersRunPerProcessorUntilTheUnload) {
    nt::BootRecord four;
    four.processors = 4;
    // The processor count belongs to the boot record, so the machine is restarted with four before
    // the driver is loaded and starts its workers.
    reboot(four);
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"00", backend(0x12)), STATUS_SUCCESS);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    EXPECT_EQ(vxdrv_worker_count(), 4u);
    EXPECT_EQ(kernel().running_threads(), 4u);
    // With every worker idle, a job gets three of them (the submitter holds
    // the fourth processor): up to four slices for each and four for the
    // submitter, in whole groups of 16 sectors; below 2 MiB one slice.
    ASSERT_TRUE(pool_test::all_workers_idle());
    // Worked through: 3 helpers give 3 * 4 + 4 = 16 slices, so 4096 sectors make slices of 256 (16
    // groups of 16) and 7680 make slices of 480 (30 groups). 4095 is one sector short of the limit
    // and stays whole.
    const struct {
        ULONG sectors, slices, per, helpers;
    } plans[] = {{2048, 1, 2048, 0}, {4095, 1, 4095, 0}, {4096, 16, 256, 3}, {7680, 16, 480, 3}};
    for (const auto& p : plans) {
        vxdrv_crypt_job job{};
        vxdrv_plan_job(&job, p.sectors);
        EXPECT_EQ(job.slices, p.slices) << p.sectors;
        EXPECT_EQ(job.slice_sectors, p.per) << p.sectors;
        EXPECT_EQ(job.helpers, p.helpers) << p.sectors;
    }
    // While a job holds every processor, the next one stays whole on its
    // submitter, though a worker is still idle.
    {
        pool_test::PoolHold hold;
        ASSERT_TRUE(hold.holding());
        EXPECT_EQ(hold.threads(), 4u);
        // The hold's four threads are its submitter and three workers, which leaves 4 - 3 = 1
        // worker idle.
        EXPECT_EQ(vxdrv_idle_worker_count(), 1u);
        vxdrv_crypt_job job{};
        // The same 7680 sectors were cut into 16 slices above; only the load on the processors
        // differs.
        vxdrv_plan_job(&job, 7680);
        EXPECT_EQ(job.slices, 1u);
        EXPECT_EQ(job.slice_sectors, 7680u);
        EXPECT_EQ(job.helpers, 0u);
    }

    PDRIVER_OBJECT driver = kernel().driver(u"Vaultrix");
    ASSERT_NE(driver->DriverUnload, nullptr);
    // The thread count is read right after the call returns, so the unload must wait for its
    // workers to end and not just tell them to.
    driver->DriverUnload(driver);
    EXPECT_EQ(kernel().running_threads(), 0u);
    EXPECT_EQ(vxdrv_worker_count(), 0u);
    EXPECT_EQ(kernel().device(u"\\Device\\Vaultrix"), nullptr);
    EXPECT_EQ(kernel().device(u"\\DosDevices\\VAULTRIX"), nullptr);

    // Without workers (none could be started) every job runs on its submitter.
    reboot(four);
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"00", *backends_[0]), STATUS_SUCCESS);
    // The load must still succeed: workers make large jobs faster but the driver can run without
    // them.
    kernel().faults().create_thread.fail_nth(1, true);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    EXPECT_EQ(vxdrv_worker_count(), 0u);
    vxdrv_crypt_job job{};
    // 4096 sectors would be split if there were workers, so the single slice shows that the plan
    // takes their absence into account.
    vxdrv_plan_job(&job, 4096);
    EXPECT_EQ(job.slices, 1u);
}

// A job whose last slice a worker still holds when the submitter stops
// watching ends once, on that worker: the done routine runs with the
// failing slice's status. The submitter's own slice waits until a worker
// has started the other one, and that one waits until the submitter has
// gone on, so who ends the job does not depend on timing.
TEST_F(driver_startup, AJobLeftToAWorkerEndsThroughItsDoneRoutine) {
    nt::BootRecord four;
    four.processors = 4;
    reboot(four);
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"00", backend(0x12)), STATUS_SUCCESS);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    // Shared between the test and a worker. The callbacks capture nothing and get back to the
    // probe from the address of its job member, so the job must stay embedded here.
    struct Probe {
        vxdrv_crypt_job job{};
        std::atomic<bool> started{false}, released{false};
        std::atomic<int> ended{0};
        ULONG status = 0;
    } probe;
    probe.job.crypt = [](vxdrv_crypt_job* job, ULONG slice) -> ULONG {
        auto* p = CONTAINING_RECORD(job, Probe, job);
        if (slice == 0) {
            while (!p->started) std::this_thread::yield();
            // The submitter's slice succeeds, so the 0x77 checked later can only come from the
            // worker's slice.
            return 0;
        }
        p->started = true;
        while (!p->released) std::this_thread::yield();
        return 0x77;
    };
    probe.job.done = [](vxdrv_crypt_job* job) {
        auto* p = CONTAINING_RECORD(job, Probe, job);
        // The status is stored before the atomic counter goes up. The test reads it after seeing
        // the counter change, so the plain field needs no lock.
        p->status = job->status;
        ++p->ended;
    };
    // The slices are set by hand, because vxdrv_plan_job would leave a job this small in one
    // piece.
    probe.job.slices = 2;
    probe.job.slice_sectors = 1;
    // False means that the submitter came back with the job unfinished, and that the done routine
    // will report its end.
    EXPECT_FALSE(vxdrv_start_job(&probe.job));
    // Certain at this point: the worker's slice can't return until `released` is set below.
    EXPECT_EQ(probe.ended, 0);
    probe.released = true;
    while (probe.ended == 0) std::this_thread::yield();
    EXPECT_EQ(probe.status, 0x77u);
    PDRIVER_OBJECT driver = kernel().driver(u"Vaultrix");
    // The unload ends the workers, so after it no second call of the done routine can come, and
    // none can touch the probe once it leaves the stack.
    driver->DriverUnload(driver);
    EXPECT_EQ(probe.ended, 1);
}

// ---- the control device and the disk filter, with the driver loaded ---------------

class driver_startup_devices : public DriverFixture {};

TEST_F(driver_startup_devices, TheControlDeviceOpensAndClosesThroughItsLink) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\DosDevices\\VAULTRIX");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(ZwCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, &attributes, &io, nullptr, 0, 0,
                           FILE_OPEN, 0, nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The link and the driver's own state must name the same device object.
    EXPECT_EQ(kernel().device(u"\\DosDevices\\VAULTRIX"), vxdrv_globals.control_device);
}

TEST_F(driver_startup_devices, OtherControlCodesOnTheControlDeviceAreInvalid) {
    UCHAR buffer[128] = {0xAA};
    // A starting value other than 0, so the check below shows that the call really set the count.
    ULONG_PTR returned = 99;
    // IOCTL_VXALG_GET_INTERFACE is a real code, but one for the algorithm drivers; the control
    // device must refuse it like an unknown one.
    for (ULONG code : {0x222008u, IOCTL_VXALG_GET_INTERFACE, 0x70000u}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(vxdrv_device_io_control(vxdrv_globals.control_device, code, buffer,
                                          sizeof buffer, buffer, sizeof buffer, &returned),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(returned, 0u);
    }
}

TEST_F(driver_startup_devices, TheFilterSitsOverTheDiskAndPassesAFlushDown) {
    vxdrv_device_extension* disk = filter(0);
    ASSERT_NE(disk, nullptr);
    machine::SimDisk& sim = *bus().disk(0);
    EXPECT_EQ(disk->kind, VXDRV_KIND_DISK);
    // Nothing else is on this disk's stack, so the device below the filter and the physical device
    // are the same.
    EXPECT_EQ(disk->lower_device, sim.device());
    EXPECT_EQ(disk->physical_device, sim.device());
    // An attached filter that nobody is using holds one reference, not zero.
    EXPECT_EQ(disk->reference_count, 1u);
    EXPECT_TRUE(disk->self->Flags & DO_DIRECT_IO);
    EXPECT_FALSE(disk->self->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_TRUE(disk->self->Characteristics & FILE_DEVICE_SECURE_OPEN);

    // Attaching may already have sent requests to the disk; with the log emptied, a flush found
    // below was sent after this point.
    sim.faults().clear_log();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, disk->self, nullptr, 0, nullptr,
                                            &event, &io);
    ASSERT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(disk->self, irp);
    // When the request is pending, the returned status is not the result: the final one is in the
    // status block once the event is set.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    const auto log = sim.faults().log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const machine::DiskRequest& r) { return r.op == machine::DiskOp::flush; }));
}

TEST_F(driver_startup_devices, AFailedAttachLeavesNoFilterAndNoPool) {
    kernel().faults().attach.fail_nth(1);
    EXPECT_EQ(attach(1, standard_layout()), STATUS_NO_SUCH_DEVICE);
    int filters = 0;
    // Walks all the driver's devices, the control device included. Reading the kind is allowed for
    // each, since every extension begins with the common header.
    for (PDEVICE_OBJECT device = driver()->DeviceObject; device; device = device->NextDevice)
        filters += static_cast<vxdrv_extension_header*>(device->DeviceExtension)->kind ==
                   VXDRV_KIND_DISK;
    EXPECT_EQ(filters, 1) << "only disk 0's";
    // Disk 0's filter is still attached and holds no pool under this tag, so a block found here
    // would be left over from the failed attach.
    for (const nt::PoolTagUsage& usage : kernel().pool().usage())
        EXPECT_NE(usage.tag, VXDRV_POOL_TAG) << nt::pool_tag_text(usage.tag);
}

}  // namespace
