// Loads the disk encryption driver over a stand-in cipher and one simulated
// disk for each test, and takes it down again after the kernel halts.

#include "driver_fixture.h"

#include <string>

#include "machine/algdrv_standin.h"
#include "machine/preboot_store.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/registry_store.h"

namespace {

void create_service_key() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Vaultrix",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace

test_support::DiskImageBuilder DriverFixture::standard_layout() {
    test_support::DiskImageBuilder layout(disk_sectors);
    layout.primary(0x07, 2048, 40960, true)
        .primary(0x0C, 43008, 20480)
        .extended(63488, 65536)
        .logical(0x07, 63489, 32768)
        .signature({0x56, 0x58, 0x44, 0x31, 0, 0});
    return layout;
}

void DriverFixture::SetUp() {
    KernelFixture::SetUp();
    create_service_key();
    start_driver();
    if (HasFatalFailure()) return;
    machine::DiskSpec spec;
    spec.letters = {{1, u'C'}, {3, u'E'}};
    ASSERT_EQ(attach(0, standard_layout(), spec), STATUS_SUCCESS);
}

void DriverFixture::TearDown() {
    kernel().halt();
    KernelFixture::TearDown();
    bus_.reset();
    cipher_.reset();
    halted_buses_.clear();
}

void DriverFixture::start_driver() {
    ASSERT_EQ(machine::AlgBackend::open(cipher_spec(), cipher_), STATUS_SUCCESS);
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"00", *cipher_), STATUS_SUCCESS);
    ASSERT_EQ(load_driver(u"Vaultrix", DriverEntry, service_key), STATUS_SUCCESS);
    bus_ = std::make_unique<machine::DiskBus>(kernel());
    bus_->add_upper_filter(driver());
}

void DriverFixture::reboot_with_driver(const machine::preboot::HookValues* hand_over) {
    if (hand_over) {
        DWORD error = 0;
        auto store = win32::machine_registry(error);
        ASSERT_TRUE(store);
        ASSERT_EQ(machine::preboot::write_int13data_record(
                      *store, machine::preboot::build_record(*hand_over)),
                  ERROR_SUCCESS);
    }
    reboot();
    // The halted boot's devices may still point at its bus, which stays; its
    // cipher goes now, since a halted kernel calls nothing and the stand-in
    // has a few slots only.
    halted_buses_.push_back(std::move(bus_));
    cipher_.reset();
    start_driver();
}

NTSTATUS DriverFixture::attach(ULONG number, const test_support::DiskImageBuilder& builder,
                               machine::DiskSpec spec) {
    const auto image = machine_.path("disks") / ("disk" + std::to_string(number) + ".img");
    std::filesystem::create_directories(image.parent_path());
    builder.write_file(image);
    std::unique_ptr<machine::SectorStore> store;
    const NTSTATUS opened = machine::open_image_store(image, store);
    if (!NT_SUCCESS(opened)) return opened;
    spec.backing = std::shared_ptr<machine::SectorStore>(std::move(store));
    spec.number = number;
    return bus_->attach_disk(std::move(spec));
}

vxdrv_device_extension* DriverFixture::filter(ULONG number) {
    machine::SimDisk* disk = bus_->disk(number);
    if (!disk || !disk->device()) return nullptr;
    for (PDEVICE_OBJECT device = disk->device()->AttachedDevice; device;
         device = device->AttachedDevice) {
        if (device->DriverObject == driver())
            return static_cast<vxdrv_device_extension*>(device->DeviceExtension);
    }
    return nullptr;
}

void DriverFixture::remove_disks() {
    for (ULONG number = 0; number < VXDRV_MAX_DISKS; ++number) {
        machine::SimDisk* disk = bus_->disk(number);
        if (!disk || disk->removed()) continue;
        EXPECT_EQ(bus_->remove_disk(number, machine::Removal::orderly), STATUS_SUCCESS)
            << "disk " << number;
    }
}
