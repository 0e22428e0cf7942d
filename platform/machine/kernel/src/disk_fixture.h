#pragma once
// Test fixture for simulated disks: a booted kernel with a logging
// pass-through upper filter registered on a DiskBus, image files in a
// temporary folder, and synchronous request helpers. Test-only.

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "support/disk_image_builder.h"
#include "support/kernel_fixture.h"
#include "machine/simdisk.h"
#include "machine/volume.h"

namespace machine_test {

// What the filter saw: requests going down and completions coming back.
struct FilterEvent {
    enum Kind { dispatch, completion } kind;
    UCHAR major;
    UCHAR minor;
    LONGLONG offset;
    NTSTATUS status;  // completions
    KIRQL irql;
};

struct Result {
    NTSTATUS status;
    std::vector<std::byte> data;
    ULONG_PTR information = 0;
};

class DiskFixture : public KernelFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    machine::DiskBus& bus() { return *buses_.back(); }
    // A new boot with a new bus and filter (the images stay).
    void reboot_disks();
    std::filesystem::path image_path(const char* name) const { return folder_ / name; }
    std::shared_ptr<machine::SectorStore> image(const char* name,
                                                const test_support::DiskImageBuilder& builder);
    std::vector<FilterEvent> filter_events() const;
    PDEVICE_OBJECT top_of(ULONG disk);

    Result read(PDEVICE_OBJECT device, std::uint64_t offset, ULONG length);
    // `flags`: the stack location's (SL_WRITE_THROUGH).
    Result write(PDEVICE_OBJECT device, std::uint64_t offset, const std::vector<std::byte>& data,
                 UCHAR flags = 0);
    Result flush(PDEVICE_OBJECT device);
    Result control(PDEVICE_OBJECT device, ULONG code, const std::vector<std::byte>& input,
                   ULONG out_length, bool internal = false);

private:
    void boot_disks();
    std::filesystem::path folder_;
    std::vector<std::unique_ptr<machine::DiskBus>> buses_;
};

// One disk of 4096 sectors with a partition from sector 64 ("disk.img"),
// attached when the test asks, as disk 0.
class OneDiskFixture : public DiskFixture {
protected:
    void SetUp() override;
    void attach(bool write_cache = false);
    machine::SimDisk& disk() { return *bus().disk(0); }

    std::shared_ptr<machine::SectorStore> backing_;
};

std::vector<std::byte> pattern(std::size_t bytes, unsigned seed);

}  // namespace machine_test
