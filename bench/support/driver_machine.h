// The simulated machine the driver benchmarks run on: a kernel with the
// algorithm drivers (the AES-256 module where it was built, and the built-in
// test cipher), the Vaultrix driver loaded as the disk bus's upper filter,
// and two disks of the same size, one in memory (0) and one on an image
// file (1), every sector written once so no row pays for a first touch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "machine/alg_backend.h"
#include "machine/simdisk.h"
#include "nt/kernel.h"
#include "utils.h"

namespace bench {

class DriverMachine {
public:
    static constexpr ULONG aes_alg_id = 0x12;  // the AES-256 module's
    static constexpr ULONG test_alg_id = 0x7E;

    // `tag` names the image file and the (absent) service key; any failure
    // to boot aborts, as a benchmark has nothing to measure without it.
    DriverMachine(const std::string& tag, std::uint64_t disk_sectors);
    ~DriverMachine();
    DriverMachine(const DriverMachine&) = delete;
    DriverMachine& operator=(const DriverMachine&) = delete;

    bool have_aes() const { return have_aes_; }
    // The disk's own device, below every filter.
    PDEVICE_OBJECT raw(ULONG number);
    // The Vaultrix filter over the disk.
    vxdrv_device_extension* filter(ULONG number);

private:
    void attach(ULONG number, std::shared_ptr<machine::SectorStore> store);

    std::uint64_t disk_sectors_;
    std::filesystem::path image_;
    std::unique_ptr<machine::AlgBackend> aes_, test_;
    std::unique_ptr<nt::Kernel> kernel_;
    std::unique_ptr<machine::DiskBus> bus_;
    bool have_aes_ = false;
};

}  // namespace bench
