#pragma once
// A test fixture that boots an in-process Kernel for each test. At teardown
// it halts the kernel and fails the test when a bug check happened that the
// test did not take, when a system thread is still running, or when pool
// allocated after the baseline is still held (the leak report names tags).
// The boot record (OS version, Safe Mode, memory ranges, low memory) is
// boot_record()'s; a fixture overrides it, or a test reboots with another.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "nt/kernel.h"

class KernelFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The kernel of the current boot.
    nt::Kernel& kernel() { return *boots_.back(); }

    // Loads a driver with the service key path of `name` unless one is given.
    NTSTATUS load_driver(std::u16string_view name, PDRIVER_INITIALIZE entry,
                         std::u16string_view registry_path = {});
    // The same for a driver image whose data regions start from their templates.
    NTSTATUS load_driver(const nt::DriverImage& image, std::u16string_view registry_path = {});

    // For a test that provokes a bug check: its code (0 when there was none),
    // cleared so teardown does not fail on it.
    ULONG take_bug_check();

    // Pool outstanding now (a driver's state for the life of the boot) is not
    // reported at teardown.
    void set_pool_baseline() { kernel().pool().set_baseline(); }
    // Skips the pool check, for a power cut with requests in flight.
    void allow_pool_leaks() { check_pool_ = false; }

    // Halts the current boot and boots a new kernel; the old object stays
    // until teardown, as images outlive a power cut. Without a record the
    // new boot has boot_record()'s.
    nt::Kernel& reboot();
    nt::Kernel& reboot(nt::BootRecord record);

    // The facts every boot of this fixture starts from: XP SP2 (5.1.2600),
    // normal mode, 512 MB in two ranges, 64 KB of zero low memory at 0x90000,
    // the current machine's registry.
    virtual nt::BootRecord boot_record() const { return nt::BootRecord{}; }

private:
    void check_boot(nt::Kernel& kernel, bool last);

    std::vector<std::unique_ptr<nt::Kernel>> boots_;
    bool check_pool_ = true;
};
