// The driver's reserved regions: the sectors a conversion must never touch
// because the pre-boot code reads them raw (the VXFS volume and its map, the
// boot image chain, the disk information and power-fail sectors).

#include "disk/disk_manager.h"

#include <array>

#include "util/mutex_lock.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/host.h"

namespace {

// Returns at most 128 disk numbers. The count is capped before it is used as an iterator offset,
// so a reported 130 yields the 128 entries that fit instead of reading past the array.
std::vector<DWORD> driver_disks(VXLX_driver_interface& driver) {
    std::array<DWORD, 128> numbers{};
    const DWORD count = std::min<DWORD>(driver.get_disks(numbers), numbers.size());
    return {numbers.begin(), numbers.begin() + count};
}

void append(std::vector<VXDRV_sector_run>& to, const std::vector<VXDRV_sector_run>& runs) {
    to.insert(to.end(), runs.begin(), runs.end());
}

}  // namespace

// Doesn't ask is_installed, so uninstall can call it after sector 0 has been replaced.
void VXLX_disk_manager::clear_all_reserved_regions() {
    VXLX_trace_scope scope("VXLX_disk_manager::clear_all_reserved_regions");
    for (DWORD disk : driver_disks(driver_)) clear_reserved_regions(disk);
}

void VXLX_disk_manager::clear_reserved_regions(DWORD disk) {
    VXLX_trace_scope scope("VXLX_disk_manager::clear_reserved_regions");
    driver_.set_reserved_regions(disk, {});
}

void VXLX_disk_manager::update_all_reserved_regions() {
    VXLX_trace_scope scope("VXLX_disk_manager::update_all_reserved_regions");
    for (DWORD disk : driver_disks(driver_)) update_reserved_regions(disk);
}

void VXLX_disk_manager::update_reserved_regions(DWORD disk) {
    VXLX_trace_scope scope("VXLX_disk_manager::update_reserved_regions");
    VXLX_mutex_lock lock(mutex_);
    // Without an installation there is nothing to protect, so earlier regions are dropped rather
    // than left in force.
    if (!is_installed()) {
        clear_reserved_regions(disk);
        return;
    }
    VXLX_disk target(*host_.get_token_host(), disk, device_);
    const std::vector<VXDRV_sector_run> runs = reserved_runs_of(target);
    scope.print("Reserved regions on Disk%d:", int(disk));
    for (const VXDRV_sector_run& run : runs)
        scope.print("Start=%I64d, Count=%d", run.first, int(run.count));
    target.set_disk_reserved_regions(runs);
}

// Joins the runs of the volume, the boot chain and the information sectors by plain appending.
// Runs from different sources are neither sorted nor merged, so the result may hold neighbouring
// runs.
std::vector<VXDRV_sector_run> VXLX_disk_manager::reserved_runs_of(VXLX_disk& disk) {
    std::vector<VXDRV_sector_run> runs = vxfs_runs_of(disk);
    if (disk.get_disk_number() == get_boot_disk()->get_disk_number()) {
        const VXLX_sector_bytes sector = read_boot_sector0();
        std::uint64_t chain = VXLX_boot_record_chain(sector);
        // In a partial installation sector 0 may not carry the signature yet, so the chain start
        // comes from pending_chain_. A start of 0 means there is no chain to reserve.
        if (!VXLX_has_boot_signature(sector) && is_partially_installed()) chain = pending_chain_;
        if (chain != 0) append(runs, boot_image_runs_of(disk, chain));
    }
    // Two passes: an empty span makes the first call return the number of runs, which sizes the
    // vector, and the second fills it. The parentheses matter, as braces could be taken for a list
    // of elements.
    std::vector<VXDRV_sector_run> info(disk.get_info_sector_runs({}));
    info.resize(disk.get_info_sector_runs(info));
    append(runs, info);
    return runs;
}

VXLX_sector_bytes VXLX_disk_manager::read_boot_sector0() {
    VXLX_sector_bytes sector{};
    std::unique_ptr<VXLX_disk> disk = get_boot_disk();
    driver_.sector_io(disk->get_disk_number(), 1, 0, sector);
    return sector;
}

void VXLX_disk_manager::write_boot_sector0(const VXLX_sector_bytes& sector) {
    // sector_io takes a writable span for both directions, so the const sector is copied first.
    VXLX_sector_bytes copy = sector;
    std::unique_ptr<VXLX_disk> disk = get_boot_disk();
    driver_.sector_io(disk->get_disk_number(), 0, 0, copy);
}
