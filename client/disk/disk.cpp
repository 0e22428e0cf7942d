// The disk object: raw sectors, the disk information placement before the
// first partition and the simple reads and write-backs of its record.

#include "disk/disk.h"

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include "disk/disk_sectors.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/time.h"

namespace {

// Reaches one disk through a driver interface that is either its own or lent, and chooses where
// the disk information record goes. find_spare_sectors walks the sectors before the lowest
// partition and drops those is_sector_excluded rejects; find_info_sectors makes the first survivor
// the info sector and the following ones the power-fail sectors. create_disk_info uses that search
// while create_disk_info_in takes the caller's sectors, and both end in create_with. Changes to an
// existing record read it whole, alter a field and write it back.
constexpr DWORD kMaxPartitions = 30;
// Caps one placement search at one info sector and 127 power-fail candidates.
constexpr DWORD kMaxSpare = 128;
// The driver's placement: one info sector and at least this many power-fail
// sectors.
constexpr DWORD kMinPowerFail = 8;
constexpr char16_t kExcludedKey[] =
    u"Software\\Vaultrix International\\Vaultrix\\DiskManager\\ExcludedSectors";

// The key holds one value per sector, named by its decimal number: a non-zero REG_DWORD called
// "12" excludes sector 12. A key or value that can't be read excludes nothing.
bool excluded_by_setting(std::uint64_t sector) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kExcludedKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    std::string narrow = std::to_string(sector);
    // Copying char by char widens correctly because to_string yields only ASCII digits.
    const std::u16string name(narrow.begin(), narrow.end());
    // `size` goes in as the room in `value` and comes back as the bytes stored, so longer data
    // makes the query fail instead of overrunning `value`.
    DWORD type = 0, value = 0, size = sizeof value;
    const LSTATUS read = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                          reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    // Any other type or size is not an exclusion: the value is ignored.
    return read == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0;
}

}  // namespace

// `driver_` binds to the object `own_driver_` holds, so `own_driver_` must stay declared before it
// in the class: members are initialised in declaration order.
VXLX_disk::VXLX_disk(VXTOK_host& host, DWORD disk, VXLX_driver_device& device)
    : disk_(disk), own_driver_(std::make_unique<VXLX_driver_interface>(device)),
      driver_(*own_driver_), host_(host), sleeper_([](DWORD ms) { Sleep(ms); }) {}

// `own_driver_` stays null here, which is how the destructor knows to leave the lent interface
// open.
VXLX_disk::VXLX_disk(VXTOK_host& host, DWORD disk, VXLX_driver_interface& lent)
    : disk_(disk), driver_(lent), host_(host), sleeper_([](DWORD ms) { Sleep(ms); }) {}

VXLX_disk::~VXLX_disk() {
    if (own_driver_) own_driver_->close_driver();
}

DWORD VXLX_disk::get_disk_number() { return disk_; }

// `buffer` must hold 512 * count bytes. A count of 0 sends no request and returns 0.
DWORD VXLX_disk::read_sectors(std::uint64_t first, DWORD count, std::uint8_t* buffer) {
    DWORD status = 0;
    // The offset is computed in 64 bits; a 32-bit product would wrap at sector 8,388,608 of the
    // buffer (512 * 2^23 = 2^32).
    for (DWORD i = 0; i < count; ++i)
        status = driver_.sector_io(disk_, 1, first + i,
                                   std::span<std::uint8_t, 512>(buffer + 512ull * i, 512));
    return status;
}

void VXLX_disk::write_sectors(std::uint64_t first, DWORD count, const std::uint8_t* buffer) {
    // sector_io takes a writable span for both directions, so the caller's const data goes through
    // this copy.
    std::array<std::uint8_t, 512> sector;
    for (DWORD i = 0; i < count; ++i) {
        std::copy_n(buffer + 512ull * i, 512, sector.begin());
        driver_.sector_io(disk_, 0, first + i, sector);
    }
}

bool VXLX_disk::has_disk_info() { return driver_.has_disk_info(disk_); }

VXDRV_disk_info VXLX_disk::read_info() {
    VXDRV_disk_info info;
    driver_.get_disk_info(disk_, info);
    return info;
}

// The setting is checked first, so a sector excluded there is never read from the disk. Otherwise
// the content decides: whatever is_sector_free does not accept counts as in use.
bool VXLX_disk::is_sector_excluded(std::uint64_t sector) {
    VXLX_trace_scope scope("VXLX_disk::is_sector_excluded");
    if (excluded_by_setting(sector)) {
        scope.print("Exclude sector %d", int(sector));
        return true;
    }
    std::array<std::uint8_t, 512> data{};
    driver_.sector_io(disk_, 1, sector, data);
    if (is_sector_free(data)) return false;
    scope.print("Sector %d is in use", int(sector));
    scope.print("Exclude sector %d", int(sector));
    return true;
}

DWORD VXLX_disk::get_partitions(std::span<VXDRV_partition_entry> entries) {
    return driver_.get_partitions(disk_, entries);
}

// Fills `list` in ascending order and returns how many were found. With the lowest partition at
// 63, the candidates are 1 to 62 without 6, so at most 61.
DWORD VXLX_disk::find_spare_sectors(std::span<std::uint64_t> list) {
    VXLX_trace_scope scope("VXLX_disk::find_spare_sectors");
    std::array<VXDRV_partition_entry, kMaxPartitions> entries;
    const DWORD n = get_partitions(entries);
    // The lowest first sector among partitions of positive size; a disk with
    // none has no spare sectors.
    std::uint64_t first = 0;
    bool any = false;
    for (DWORD i = 0; i < n; ++i) {
        // An empty entry must not count: one with first sector 0 would pull the limit down to 0
        // and leave no spare sectors.
        if (entries[i].count == 0) continue;
        if (!any || entries[i].first < first) first = entries[i].first;
        any = true;
    }
    if (!any) return 0;
    DWORD found = 0;
    // Starts after sector 0, the place of the master boot record. The test for room comes first,
    // so once the list is full no further sector is looked up or read.
    for (std::uint64_t sector = 1; found < list.size() && sector < first; ++sector) {
        // Passed over before the other checks, so it is not offered even when it is free.
        if (sector == 6) continue;
        if (is_sector_excluded(sector)) {
            scope.print("Excluding sector %d from disk info", int(sector));
            continue;
        }
        list[found++] = sector;
    }
    return found;
}

// With 9 spare sectors the result is 1 info and 8 power-fail sectors. With 5, `info_count` is
// still 1 but 0 is returned, so callers must look at both counts.
DWORD VXLX_disk::find_info_sectors(std::span<std::uint64_t, 1> info, DWORD& info_count,
                                   std::span<std::uint64_t, VXDRV_MAX_INFO_SECTORS> power_fail) {
    VXLX_trace_scope scope("VXLX_disk::find_info_sectors");
    scope.print("Find info sectors on Disk%d", int(disk_));
    std::array<std::uint64_t, kMaxSpare> spare{};
    const DWORD found = find_spare_sectors(spare);
    scope.print("Spare secotor count=%d", int(found));
    info_count = found > 0 ? 1 : 0;
    if (info_count) info[0] = spare[0];
    DWORD power_fail_count = 0;
    if (found >= 1 + kMinPowerFail) {
        // One sector is already taken for the info record; the rest is limited to what
        // `power_fail` can hold.
        power_fail_count = std::min<DWORD>(found - 1, VXDRV_MAX_INFO_SECTORS);
        std::copy_n(spare.begin() + 1, power_fail_count, power_fail.begin());
    } else {
        scope.print("No space for disk information");
    }
    return power_fail_count;
}

bool VXLX_disk::can_hold_disk_info() {
    if (has_disk_info()) return true;
    // The list only has to be longer than the 9 sectors needed; the search stops when it is full.
    std::array<std::uint64_t, 100> spare{};
    return find_spare_sectors(spare) >= 1 + kMinPowerFail;
}

// Shared last step of both create methods. The record starts from its defaults, and from an
// existing record only `leading` is carried over.
void VXLX_disk::create_with(std::span<const std::uint64_t> info,
                            std::span<const std::uint64_t> power_fail, DWORD db_id,
                            DWORD machine_id, DWORD alg_id, DWORD clear_flag) {
    VXLX_trace_scope scope("VXLX_disk::create_disk_info");
    VXDRV_disk_info record;
    if (has_disk_info()) {
        scope.print("Info already present on Disk%d", int(disk_));
        // Has to be read before the create call below puts the new record in place.
        record.leading = read_info().leading;
    }
    record.alg_id = alg_id;
    record.db_id = db_id;
    record.machine_id = machine_id;
    driver_.create_disk_info(disk_, info, power_fail, clear_flag, record);
    scope.print("Disk info successfully created on Disk%d", int(disk_));
}

void VXLX_disk::create_disk_info(DWORD db_id, DWORD machine_id, DWORD alg_id, DWORD clear_flag) {
    VXLX_trace_scope scope("VXLX_disk::create_disk_info");
    scope.print("Creating disk info on Disk%d (clear crypt list=%d)", int(disk_), int(clear_flag));
    std::array<std::uint64_t, 1> info{};
    std::array<std::uint64_t, VXDRV_MAX_INFO_SECTORS> power_fail{};
    DWORD info_count = 0;
    const DWORD power_fail_count = find_info_sectors(info, info_count, power_fail);
    // Passes on just the sectors found; the unused array slots are zero and would otherwise name
    // sector 0.
    create_with(std::span(info).first(info_count), std::span(power_fail).first(power_fail_count),
                db_id, machine_id, alg_id, clear_flag);
}

// Uses the sectors as given, without the spare or exclusion checks of the search: the first for
// the info record, the rest for power-fail, with any beyond VXDRV_MAX_INFO_SECTORS dropped.
void VXLX_disk::create_disk_info_in(const DWORD (&ids)[4],
                                    std::span<const std::uint64_t> sectors) {
    VXLX_trace_scope scope("VXLX_disk::create_disk_info_in");
    scope.print("Creating disk info on Disk%d (clear crypt list=%d)", int(disk_), int(ids[3]));
    if (sectors.size() < 2) throw VXLX_error(VXDRV_STATUS_SECTOR_LIST);
    const auto info = sectors.first(1);
    const auto power_fail =
        sectors.subspan(1, std::min<std::size_t>(sectors.size() - 1, VXDRV_MAX_INFO_SECTORS));
    // `ids` has the machine id first, but create_with takes the database id first, hence the
    // swapped indexes.
    create_with(info, power_fail, ids[1], ids[0], ids[2], ids[3]);
}

// Writes the whole record back, so it is read first to keep the other fields as they are.
void VXLX_disk::set_key_check(std::uint64_t check) {
    VXDRV_disk_info info = read_info();
    info.key_check = check;
    driver_.set_disk_info(disk_, info);
}

std::uint64_t VXLX_disk::get_key_check() { return read_info().key_check; }

std::uint64_t VXLX_disk::get_driver_key_check() {
    std::uint64_t check = 0;
    driver_.get_key({}, nullptr, &check);
    return check;
}

bool VXLX_disk::has_crypt_state() {
    VXDRV_disk_state state;
    get_disk_state(state);
    return state.count != 0;
}

DWORD VXLX_disk::coalesce_sectors(std::span<std::uint64_t> sectors,
                                  std::span<VXDRV_sector_run> runs) {
    return coalesce_sector_list(sectors, runs);
}

DWORD VXLX_disk::vxfs_sector_io(DWORD direction, DWORD image_sector,
                                std::span<std::uint8_t, VXDRV_SECTOR_SIZE> data) {
    return driver_.vxfs_sector_io(disk_, direction, image_sector, data);
}

// Turns a thrown VXLX_error into a returned status, so a caller of the writer interface must check
// the result; other exceptions still pass through.
DWORD VXLX_disk::write_sector(std::uint64_t sector, std::span<const std::uint8_t, 512> data) {
    // The driver call takes a 32-bit sector. Without this check 0x100000000 would be cut to 0 and
    // overwrite the first image sector.
    if (sector > 0xFFFFFFFFu) return VXDRV_STATUS_SECTOR_LIST;
    std::array<std::uint8_t, 512> copy;
    std::copy(data.begin(), data.end(), copy.begin());
    try {
        return vxfs_sector_io(0, DWORD(sector), copy);
    } catch (const VXLX_error& e) {
        return e.code();
    }
}
