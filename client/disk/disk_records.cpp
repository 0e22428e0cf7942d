// The disk object's reads and write-backs of its disk information record,
// the driver commands it sends for this disk, and chained-sector records
// over its sectors.

#include <algorithm>
#include <array>

#include "disk/boot_record.h"
#include "disk/disk.h"
#include "disk/disk_sectors.h"
#include "util/trace_scope.h"
#include "vaultrix/chain_records.h"
#include "vxlx/error.h"

namespace {

// Chained-sector access over the disk's raw sector requests; the chain code
// takes status codes, not exceptions.
class DiskChainDevice : public VXLX_chain_device {
public:
    DiskChainDevice(VXLX_driver_interface& driver, DWORD disk) : driver_(driver), disk_(disk) {}
    std::uint32_t read_sector(std::uint64_t sector, VXLX_chain_sector data) override {
        return io(1, sector, data);
    }
    std::uint32_t write_sector(std::uint64_t sector, VXLX_const_chain_sector data) override {
        // The driver call needs a writable span even for a write, so the caller's const data goes
        // through a copy.
        std::array<std::uint8_t, 512> copy;
        std::copy(data.begin(), data.end(), copy.begin());
        return io(0, sector, copy);
    }

private:
    // Keeps exceptions out of the chain code. A VXLX_error is returned as its own code, and
    // anything else becomes one fixed non-zero status, so callers still see a failure.
    std::uint32_t io(DWORD direction, std::uint64_t sector, std::span<std::uint8_t, 512> data) {
        try {
            return driver_.sector_io(disk_, direction, sector, data);
        } catch (const VXLX_error& e) {
            return e.code();
        } catch (...) {
            return 0xE0000001;
        }
    }
    VXLX_driver_interface& driver_;
    DWORD disk_;
};

}  // namespace

// Returns the first entry in the driver's order, without sorting. With no information sectors the
// result is 0, which callers must read as none.
std::uint64_t VXLX_disk::get_first_info_sector() {
    DWORD info_count = 0, power_fail_count = 0;
    std::array<std::uint64_t, VXDRV_MAX_INFO_SECTORS> info{}, power_fail{};
    driver_.get_info_sectors(disk_, info_count, info, power_fail_count, power_fail);
    return info_count ? info[0] : 0;
}

// With an empty span it returns the number of runs needed, otherwise the number stored.
// Information and power-fail sectors are coalesced separately, so a run from one list is not
// joined to a neighbouring run from the other.
DWORD VXLX_disk::get_info_sector_runs(std::span<VXDRV_sector_run> runs) {
    if (!has_disk_info()) return 0;
    DWORD info_count = 0, power_fail_count = 0;
    std::array<std::uint64_t, VXDRV_MAX_INFO_SECTORS> info{}, power_fail{};
    driver_.get_info_sectors(disk_, info_count, info, power_fail_count, power_fail);
    const DWORD first = coalesce_sector_list(std::span(info).first(info_count), runs);
    const auto rest = runs.empty() ? runs : runs.subspan(std::min<std::size_t>(first, runs.size()));
    // A full output has to stop here, because coalesce_sector_list takes an empty span as a
    // request to count. With room for 2 runs and information sectors 10, 11 and 20, both places
    // are used. Going on would add the power-fail runs to the result although none were stored.
    if (!runs.empty() && rest.empty()) return first;
    return first + coalesce_sector_list(std::span(power_fail).first(power_fail_count), rest);
}

bool VXLX_disk::is_power_fail_pending() {
    VXLX_trace_scope scope("VXLX_disk::is_power_fail_pending");
    const BYTE state = driver_.get_power_fail(disk_, nullptr, nullptr);
    scope.print("Power fail state on Disk%d = %d", int(disk_), int(state));
    return state != 0;
}

void VXLX_disk::clear_power_fail() {
    // Asks for the state again, so a call with nothing pending sends no command to the driver.
    if (is_power_fail_pending()) driver_.clear_power_fail(disk_);
}

void VXLX_disk::get_info_header(std::span<std::uint8_t, 16> header) {
    const auto leading = read_info().leading;
    std::copy(leading.begin(), leading.end(), header.begin());
}

DWORD VXLX_disk::get_algorithm_id() { return read_info().alg_id; }

std::uint64_t VXLX_disk::get_vxfs_map_location(DWORD& count) {
    VXLX_trace_scope scope("VXLX_disk::get_vxfs_map_location");
    // Start and count come from a single read, so both belong to the same state of the record.
    const VXDRV_disk_info info = read_info();
    count = info.vxfs_map_count;
    scope.print("VXFS sector map on Disk%d (Start=%I64d, Count=%d)", int(disk_),
                info.vxfs_map_sector, int(count));
    return info.vxfs_map_sector;
}

void VXLX_disk::set_vxfs_map_location(std::uint64_t sector, DWORD count) {
    VXLX_trace_scope scope("VXLX_disk::set_vxfs_map_location");
    scope.print("Setting new VXFS sector map on Disk%d: Chain sector=%I64d, Count=%d", int(disk_),
                sector, int(count));
    // The driver takes the whole record, so it is read first and the fields not set here are
    // written back unchanged. The setters below work the same way.
    VXDRV_disk_info info = read_info();
    info.vxfs_map_sector = sector;
    // The record holds the count in 16 bits, so callers must keep it at or below 65535.
    info.vxfs_map_count = std::uint16_t(count);
    driver_.set_disk_info(disk_, info);
}

void VXLX_disk::get_disk_state(VXDRV_disk_state& state) { driver_.get_disk_state(disk_, state); }

DWORD VXLX_disk::get_machine_id() { return read_info().machine_id; }

DWORD VXLX_disk::get_database_id() { return read_info().db_id; }

void VXLX_disk::set_database_and_machine_id(DWORD db_id, DWORD machine_id) {
    VXDRV_disk_info info = read_info();
    info.db_id = db_id;
    info.machine_id = machine_id;
    driver_.set_disk_info(disk_, info);
}

// Changes the three ids with one write, so the record doesn't pass through a state with new
// database and machine ids but the old algorithm. set_database_and_machine_id leaves the algorithm
// alone.
void VXLX_disk::set_disk_ids(DWORD db_id, DWORD machine_id, DWORD alg_id) {
    VXDRV_disk_info info = read_info();
    info.db_id = db_id;
    info.machine_id = machine_id;
    info.alg_id = alg_id;
    driver_.set_disk_info(disk_, info);
}

// Answers false just when there is a mismatch to show. A disk without information passes, and so
// does a stored check of 0, without asking the driver. A stored 7 against a driver value of 5
// gives false.
bool VXLX_disk::uses_current_key() {
    if (!has_disk_info()) return true;
    const std::uint64_t check = get_key_check();
    return check == 0 || check == get_driver_key_check();
}

// Looks at the signature alone. A record with an unsupported version still counts here;
// require_supported_installation makes that distinction.
bool VXLX_disk::has_boot_record() {
    std::array<std::uint8_t, 512> sector{};
    driver_.sector_io(disk_, 1, 0, sector);
    return is_boot_record(sector);
}

bool VXLX_disk::is_boot_record(std::span<const std::uint8_t, 512> sector) {
    return VXLX_has_boot_signature(sector);
}

void VXLX_disk::set_disk_reserved_regions(std::span<const VXDRV_sector_run> runs) {
    driver_.set_reserved_regions(disk_, runs);
}

void VXLX_disk::start_sector_locator(std::span<const std::uint8_t, 512> pattern) {
    driver_.start_sector_locator(pattern, disk_);
}

// Starting the locator names this disk, but stopping it and fetching its table pass no disk
// number. Both therefore act on whatever search the driver is running, even one started through
// another disk object.
void VXLX_disk::stop_sector_locator() { driver_.stop_sector_locator(); }

void VXLX_disk::get_located_sectors(std::span<VXDRV_located_sector, VXDRV_LOCATED_SECTORS> table) {
    driver_.get_located_sectors(table);
}

bool VXLX_disk::is_vxfs_mounted() { return driver_.is_vxfs_mounted(disk_) != 0; }

std::u16string VXLX_disk::get_vxfs_device_name() { return driver_.get_vxfs_device_name(disk_); }

std::u16string VXLX_disk::get_vxfs_volume_path() { return driver_.get_vxfs_volume_path(disk_); }

void VXLX_disk::mount_vxfs(DWORD first_fat_sector, std::span<const VXDRV_vxfs_map_entry> map) {
    driver_.mount_vxfs(disk_, first_fat_sector, map);
}

void VXLX_disk::dismount_vxfs(DWORD flag) { driver_.dismount_vxfs(disk_, flag); }

DWORD VXLX_disk::chain_transfer(std::uint8_t type, int read,
                                std::span<const std::uint64_t> sectors,
                                std::span<std::uint8_t> data, const char* display) {
    // The device and the scratch sector live on the stack for this one call, so nothing is kept
    // between chain operations. The same pattern serves the three methods below.
    DiskChainDevice device(driver_, disk_);
    std::array<std::uint8_t, 512> scratch{};
    // The leading :: is needed: inside the class the plain name finds this member and hides the
    // free function.
    return ::chain_transfer({device, scratch}, type, read, sectors, data, display);
}

DWORD VXLX_disk::chain_read_part(std::uint8_t type, std::span<const std::uint64_t> sectors,
                                 std::span<std::uint8_t> data, std::uint64_t offset) {
    DiskChainDevice device(driver_, disk_);
    std::array<std::uint8_t, 512> scratch{};
    return ::chain_read_part({device, scratch}, type, sectors, data, offset);
}

DWORD VXLX_disk::chain_walk(std::uint64_t first, std::uint8_t type,
                            std::span<std::uint64_t> sectors, DWORD& count, DWORD& total) {
    DiskChainDevice device(driver_, disk_);
    std::array<std::uint8_t, 512> scratch{};
    // The free function fills std::uint32_t values, while DWORD is a different type on Windows, so
    // locals take the results and are then copied over.
    std::uint32_t stored = 0, bytes = 0;
    const DWORD status = ::chain_walk({device, scratch}, first, type, sectors, stored, bytes);
    // Both outputs are set whatever the status is, so a caller must check the status before
    // relying on them.
    count = stored;
    total = bytes;
    return status;
}

DWORD VXLX_disk::chain_format(std::uint8_t type, std::span<const std::uint64_t> sectors,
                              const char* display) {
    DiskChainDevice device(driver_, disk_);
    std::array<std::uint8_t, 512> scratch{};
    return ::chain_format({device, scratch}, type, sectors, display);
}
