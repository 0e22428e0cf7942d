#pragma once
// The disk encryption driver loaded on an in-process kernel, for driver
// tests: a stand-in cipher at `\Device\VXALG00` ("builtin:test"), the
// driver's service key, and one simulated 64 MiB disk (number 0, sparse
// image) with an MBR of two primaries and an extended partition holding one
// logical, letters C: (partition 1) and E: (partition 3); partition 2 has no
// letter. Requests run as the kernel itself, i.e. as the local system,
// unless a test sets a caller. Teardown fails on leaked pool, as
// KernelFixture's does.

#include <filesystem>
#include <memory>
#include <string>

#include "disk_image_builder.h"
#include "kernel_fixture.h"
#include "machine/alg_backend.h"
#include "machine/preboot_writer.h"
#include "machine/simdisk.h"
#include "temp_machine.h"
#include "utils.h"
#include "vaultrix.h"
#include "win32/identity_test_hooks.h"

class DriverFixture : public KernelFixture {
protected:
    static constexpr std::uint64_t disk_sectors = 64 * 2048;  // 64 MiB

    void SetUp() override;
    void TearDown() override;

    machine::DiskBus& bus() { return *bus_; }
    machine::AlgBackend& cipher() { return *cipher_; }
    TempMachine& machine() { return machine_; }
    PDRIVER_OBJECT driver() { return kernel().driver(u"Vaultrix"); }

    // The layout of disk 0; a test may attach more disks built from its own.
    static test_support::DiskImageBuilder standard_layout();
    // Attaches a disk of that number whose image is `builder`'s, under the filter.
    NTSTATUS attach(ULONG number, const test_support::DiskImageBuilder& builder,
                    machine::DiskSpec spec = {});
    // The driver's filter over the simulated disk of that number, or none.
    vxdrv_device_extension* filter(ULONG number);
    // Removes every disk of this boot's bus that is still attached, in order,
    // as a shutdown would: what a disk holds for its life (reserved regions,
    // the step buffer) is freed then, not at a halt.
    void remove_disks();
    // The power switch and the next boot on the same machine: the pre-boot
    // hand-over `hand_over` (if any) goes into the registry's Int13Data first,
    // then the kernel boots again with the stand-in cipher and the driver, and
    // bus() is a new, empty bus with the driver's filter on top. The halted
    // boot's bus stays until the fixture ends.
    void reboot_with_driver(const machine::preboot::HookValues* hand_over);

    static constexpr char16_t service_key[] =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vaultrix";

    // The backend of the stand-in cipher (AlgBackend::open's form); a test
    // whose user-mode side crypts with a module may give the driver the same.
    virtual std::string cipher_spec() const { return "builtin:test"; }

private:
    // The stand-in cipher, the driver and an empty bus for the current boot.
    void start_driver();

    TempMachine machine_;
    win32::ScopedProcessIdentity root_{win32::Identity{0, 0, {}, 1}};
    std::unique_ptr<machine::AlgBackend> cipher_;
    std::unique_ptr<machine::DiskBus> bus_;
    std::vector<std::unique_ptr<machine::DiskBus>> halted_buses_;
};

// DriverFixture with the filter of disk 0 numbered 0 and in the disk list.
class ControlDeviceFixture : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        if (HasFatalFailure()) return;
        disk_ = filter(0);
        ASSERT_NE(disk_, nullptr);
        disk_->disk_number = 0;
        ASSERT_TRUE(vxdrv_insert_disk(disk_));
    }

    vxdrv_device_extension* disk_ = nullptr;
};
