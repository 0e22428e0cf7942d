// Boots the benchmarks' simulated machine: algorithm drivers, the Vaultrix
// filter over a disk bus, and a memory disk and an image disk under it.

#include "driver_machine.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "machine/algdrv_standin.h"
#include "machine/sector_store.h"
#include "vaultrix.h"

namespace bench {

DriverMachine::DriverMachine(const std::string& tag, std::uint64_t disk_sectors)
    : disk_sectors_(disk_sectors),
      image_(std::filesystem::temp_directory_path() /
             ("vx-" + tag + "-" + std::to_string(::getpid()) + ".img")) {
    kernel_ = std::make_unique<nt::Kernel>();
#ifdef VX_ALG_MODULE
    have_aes_ = machine::AlgBackend::open(std::string("module:") + VX_ALG_MODULE, aes_) ==
                    STATUS_SUCCESS &&
                machine::install_alg_driver(*kernel_, u"00", *aes_) == STATUS_SUCCESS;
#endif
    if (machine::AlgBackend::open("builtin:test", test_, test_alg_id) != STATUS_SUCCESS ||
        machine::install_alg_driver(*kernel_, u"01", *test_) != STATUS_SUCCESS)
        std::abort();
    // A service key that does not exist: nothing is read from or written to a registry.
    std::u16string service = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VaultrixBench-";
    for (char c : tag) service += char16_t(c);
    if (kernel_->load_driver(u"Vaultrix", DriverEntry, service.c_str()) != STATUS_SUCCESS)
        std::abort();
    bus_ = std::make_unique<machine::DiskBus>(*kernel_);
    bus_->add_upper_filter(kernel_->driver(u"Vaultrix"));
    attach(0, std::shared_ptr<machine::SectorStore>(machine::make_memory_store(disk_sectors_)));
    std::unique_ptr<machine::SectorStore> file;
    if (machine::create_image_store(image_, disk_sectors_, file) != STATUS_SUCCESS) std::abort();
    attach(1, std::shared_ptr<machine::SectorStore>(std::move(file)));
}

DriverMachine::~DriverMachine() {
    kernel_->halt();
    std::filesystem::remove(image_);
}

void DriverMachine::attach(ULONG number, std::shared_ptr<machine::SectorStore> store) {
    std::vector<std::byte> fill(1 << 20, std::byte{0xA5});
    for (std::uint64_t at = 0; at < disk_sectors_; at += fill.size() / 512)
        if (store->write(at, fill) != STATUS_SUCCESS) std::abort();
    machine::DiskSpec spec;
    spec.number = number;
    spec.backing = std::move(store);
    // Nobody reads the request log here; kept, it grew by every request of
    // the run and its reallocations fell into whichever row was running.
    spec.log_requests = false;
    if (bus_->attach_disk(std::move(spec)) != STATUS_SUCCESS) std::abort();
}

PDEVICE_OBJECT DriverMachine::raw(ULONG number) { return bus_->disk(number)->device(); }

vxdrv_device_extension* DriverMachine::filter(ULONG number) {
    for (PDEVICE_OBJECT d = raw(number)->AttachedDevice; d; d = d->AttachedDevice)
        if (d->DriverObject == kernel_->driver(u"Vaultrix"))
            return static_cast<vxdrv_device_extension*>(d->DeviceExtension);
    std::abort();
}

}  // namespace bench
