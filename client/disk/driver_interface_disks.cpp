// Driver commands about disks: the disk list, disk information and its
// sectors, crypt regions, partitions, algorithms, reserved regions and the
// power-fail state. Counts in replies are clamped to the reply's own room
// before anything is copied.

#include "disk/driver_interface.h"

#include "disk/driver_interface_request.h"
#include "util/trace_scope.h"
#include "vaultrix/driver_layouts.h"
#include "vxlx/error.h"

#include <algorithm>
#include <limits>

namespace {

// Copies `count` u32 values from `offset`, but no more than `out` holds.
void copy_u32s(VXLX_driver_request& request, std::size_t offset, DWORD count,
               std::span<DWORD> out) {
    // A count of 5 with room for 2 copies 2 values; an empty span copies none. The caller bounds
    // the count to the reply first, since a read past the buffer throws.
    const std::size_t n = std::min<std::size_t>(count, out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = request.u32(offset + 4 * i);
}

// Writes the first (at most 64) sectors of a list and returns how many.
DWORD put_sectors(VXLX_driver_request& request, std::size_t offset,
                  std::span<const std::uint64_t> sectors) {
    // The returned number is the cut one, so the count field built from it matches what was
    // written: 70 sectors give 64 entries and a count of 64.
    const std::size_t n = std::min<std::size_t>(sectors.size(), VXDRV_MAX_INFO_SECTORS);
    for (std::size_t i = 0; i < n; ++i) request.put_u64(offset + 8 * i, sectors[i]);
    return static_cast<DWORD>(n);
}

// Reads a counted sector list out of a reply. The bound of 64 keeps both the reads from the
// request and the writes to the fixed-size span in range. Elements of the span past the returned
// count keep whatever the caller had in them.
DWORD get_sectors(VXLX_driver_request& request, std::size_t count_offset,
                  std::size_t sectors_offset, std::span<std::uint64_t, VXDRV_MAX_INFO_SECTORS> out) {
    const DWORD count = std::min(request.u32(count_offset), VXDRV_MAX_INFO_SECTORS);
    for (DWORD i = 0; i < count; ++i) out[i] = request.u64(sectors_offset + 8 * i);
    return count;
}

// Every fixed-length disk command names its disk first.
constexpr std::size_t disk_at = 76;
// DiskRequest writes the disk number at this one offset whatever the command is. If a layout moved
// its disk field, the build would stop here instead of the number landing in another field. A
// command newly used with DiskRequest belongs in this list too.
static_assert(VXDRV_layout::get_disk_info::disk == disk_at &&
              VXDRV_layout::set_disk_info::disk == disk_at &&
              VXDRV_layout::create_disk_info::disk == disk_at &&
              VXDRV_layout::get_info_sectors::disk == disk_at &&
              VXDRV_layout::disk_state::disk == disk_at &&
              VXDRV_layout::get_partitions::disk == disk_at &&
              VXDRV_layout::get_power_fail::disk == disk_at &&
              VXDRV_layout::clear_power_fail::disk == disk_at &&
              VXDRV_layout::clear_disk_info::disk == disk_at);

// A request of one fixed-length command for one disk.
struct DiskRequest : VXLX_driver_request {
    // The length is the command's minimum, and parameters other than the disk stay zero until the
    // caller fills them in.
    DiskRequest(VXDRV_command command, DWORD disk)
        : VXLX_driver_request(command, VXDRV_min_length(command)) {
        put_u32(disk_at, disk);
    }
};

}  // namespace

DWORD VXLX_driver_interface::get_disks(std::span<DWORD> numbers) {
    namespace at = VXDRV_layout::get_disks;
    VXLX_trace_scope scope("VXLX_driver_interface::get_disks");
    VXLX_driver_request request(VXDRV_GET_DISKS, VXDRV_min_length(VXDRV_GET_DISKS));
    driver_command(request.bytes());
    const DWORD count = std::min(request.u32(at::count), VXDRV_MAX_DISKS);
    copy_u32s(request, at::numbers, count, numbers);
    // This is the number of disks the driver reported, not the number copied. With 5 disks and
    // room for 2, two numbers are copied and 5 is returned, so a caller compares the result with
    // its span's size. Called with no span, it just counts.
    return count;
}

bool VXLX_driver_interface::has_disk_info(DWORD disk) {
    VXLX_trace_scope scope("VXLX_driver_interface::has_disk_info");
    DiskRequest request(VXDRV_GET_DISK_INFO, disk);
    // send uses the handle as it is, so the device must be opened here. driver_command would do
    // that, but it would also throw the "no disk information" status before it could be turned
    // into false.
    open_driver();
    const DWORD status = send(request.bytes());
    if (status == VXDRV_STATUS_NO_DISK_INFO) return false;
    // Any other refusal still throws, so false means that the information is absent and not that
    // the question failed.
    check_status(status);
    return true;
}

void VXLX_driver_interface::create_disk_info(DWORD disk,
                                             std::span<const std::uint64_t> info_sectors,
                                             std::span<const std::uint64_t> power_fail_sectors,
                                             DWORD clear_flag, const VXDRV_disk_info& info) {
    namespace at = VXDRV_layout::create_disk_info;
    VXLX_trace_scope scope("VXLX_driver_interface::create_disk_info");
    DiskRequest request(VXDRV_CREATE_DISK_INFO, disk);
    // put_sectors fills the list and yields the count in one step, so the two cannot disagree
    // after a long list is cut. Unused entries go out as zeros from the fresh buffer.
    request.put_u32(at::info_count, put_sectors(request, at::info_sectors, info_sectors));
    request.put_u32(at::power_fail_count,
                    put_sectors(request, at::power_fail_sectors, power_fail_sectors));
    request.put_u32(at::clear_flag, clear_flag);
    request.put(at::disk_info, info);
    driver_command(request.bytes());
}

DWORD VXLX_driver_interface::get_disk_info(DWORD disk, VXDRV_disk_info& info) {
    namespace at = VXDRV_layout::get_disk_info;
    VXLX_trace_scope scope("VXLX_driver_interface::get_disk_info");
    DiskRequest request(VXDRV_GET_DISK_INFO, disk);
    driver_command(request.bytes());
    // Reached only when the command succeeded, so a thrown status leaves the caller's record as it
    // was.
    info = request.get<VXDRV_disk_info>(at::disk_info);
    return request.u32(at::limit);
}

void VXLX_driver_interface::set_disk_info(DWORD disk, const VXDRV_disk_info& info) {
    VXLX_trace_scope scope("VXLX_driver_interface::set_disk_info");
    DiskRequest request(VXDRV_SET_DISK_INFO, disk);
    // The whole record is sent. To change one field, start from the record get_disk_info returned.
    request.put(VXDRV_layout::set_disk_info::disk_info, info);
    driver_command(request.bytes());
}

void VXLX_driver_interface::get_info_sectors(
    DWORD disk, DWORD& info_count, std::span<std::uint64_t, VXDRV_MAX_INFO_SECTORS> info_sectors,
    DWORD& power_fail_count, std::span<std::uint64_t, VXDRV_MAX_INFO_SECTORS> power_fail_sectors) {
    namespace at = VXDRV_layout::get_info_sectors;
    VXLX_trace_scope scope("VXLX_driver_interface::get_info_sectors");
    DiskRequest request(VXDRV_GET_INFO_SECTORS, disk);
    driver_command(request.bytes());
    // Both lists come from a single reply. A failed command throws before either count or span is
    // written.
    info_count = get_sectors(request, at::info_count, at::info_sectors, info_sectors);
    power_fail_count =
        get_sectors(request, at::power_fail_count, at::power_fail_sectors, power_fail_sectors);
}

void VXLX_driver_interface::get_disk_state(DWORD disk, VXDRV_disk_state& state) {
    VXLX_trace_scope scope("VXLX_driver_interface::get_disk_state");
    DiskRequest request(VXDRV_GET_DISK_STATE, disk);
    driver_command(request.bytes());
    state = request.get<VXDRV_disk_state>(VXDRV_layout::disk_state::state);
    // Stores the bounded run count back into the record, so callers can loop up to state.count
    // directly: a reported 45 becomes 30.
    state.count = vxproto::run_count(state);
}

DWORD VXLX_driver_interface::get_partitions(DWORD disk) {
    VXLX_trace_scope scope("VXLX_driver_interface::get_partitions");
    DiskRequest probe(VXDRV_GET_PARTITIONS, disk);
    driver_command(probe.bytes());  // 0xE0020004 when there is more than one
    // Reads the total from a minimum-length request. This works for a disk with several partitions
    // because check_status lets the "more entries" status through.
    return probe.u32(VXDRV_layout::get_partitions::count);
}

DWORD VXLX_driver_interface::get_partitions(DWORD disk, std::span<VXDRV_partition_entry> entries) {
    namespace at = VXDRV_layout::get_partitions;
    VXLX_trace_scope scope("VXLX_driver_interface::get_partitions");
    // The largest number of entries whose request length still fits a DWORD, which is the limit
    // send enforces.
    constexpr std::size_t most = (std::numeric_limits<DWORD>::max() - at::entries) / at::entry_size;
    // The full count, and the first entry.
    DiskRequest probe(VXDRV_GET_PARTITIONS, disk);
    driver_command(probe.bytes());
    // The smallest of what the disk has, what the caller can hold and what one request can carry.
    // With 5 partitions and room for 3, n is 3; with no partitions or an empty span it is 0 and no
    // second request is sent.
    const std::size_t n = std::min({std::size_t{probe.u32(at::count)}, entries.size(), most});
    if (n == 0) return 0;
    // The probe has room for one entry and the driver filled it: one entry
    // (a disk of one partition, or room for one) needs no second request.
    if (n == 1) {
        entries[0] = probe.get<VXDRV_partition_entry>(at::entries);
        return 1;
    }
    // Sized for exactly n entries. It is a plain request because DiskRequest has a fixed length,
    // so the disk number is written separately. A list cut to the caller's room may be answered
    // with "more entries", which does not throw, and the entries are still copied.
    VXLX_driver_request request(VXDRV_GET_PARTITIONS, at::entries + at::entry_size * n);
    request.put_u32(at::disk, disk);
    driver_command(request.bytes());
    for (std::size_t i = 0; i < n; ++i) {
        entries[i] = request.get<VXDRV_partition_entry>(at::entries + at::entry_size * i);
    }
    return static_cast<DWORD>(n);
}

DWORD VXLX_driver_interface::get_algorithms(std::span<DWORD> ids) {
    namespace at = VXDRV_layout::get_algorithms;
    VXLX_trace_scope scope("VXLX_driver_interface::get_algorithms");
    VXLX_driver_request request(VXDRV_GET_ALGORITHMS, VXDRV_min_length(VXDRV_GET_ALGORITHMS));
    driver_command(request.bytes());
    // Bounded to the reply's 256 ids before copying. As in get_disks, the result may be larger
    // than the number copied.
    const DWORD count = std::min(request.u32(at::count), VXDRV_MAX_ALGORITHMS);
    copy_u32s(request, at::ids, count, ids);
    return count;
}

void VXLX_driver_interface::set_reserved_regions(DWORD disk,
                                                 std::span<const VXDRV_sector_run> runs) {
    namespace at = VXDRV_layout::set_reserved_regions;
    VXLX_trace_scope scope("VXLX_driver_interface::set_reserved_regions");
    constexpr std::size_t most = (std::numeric_limits<DWORD>::max() - at::runs) / at::run_size;
    // Checked before the length is computed, so neither the multiplication nor the DWORD length
    // below can overflow.
    if (runs.size() > most) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    // With no runs there is no array to size, so the command's minimum length is used and the
    // count goes out as 0. Otherwise the length is the array's offset plus one run_size for each
    // run.
    const std::size_t length =
        runs.empty() ? VXDRV_min_length(VXDRV_SET_RESERVED_REGIONS) : at::runs + at::run_size * runs.size();
    VXLX_driver_request request(VXDRV_SET_RESERVED_REGIONS, length);
    request.put_u32(at::disk, disk);
    request.put_u32(at::count, static_cast<DWORD>(runs.size()));
    for (std::size_t i = 0; i < runs.size(); ++i) request.put(at::runs + at::run_size * i, runs[i]);
    driver_command(request.bytes());
}

BYTE VXLX_driver_interface::get_power_fail(DWORD disk, std::uint64_t* first, DWORD* count) {
    namespace at = VXDRV_layout::get_power_fail;
    VXLX_trace_scope scope("VXLX_driver_interface::get_power_fail");
    DiskRequest request(VXDRV_GET_POWER_FAIL, disk);
    driver_command(request.bytes());
    // Either pointer may be null when the caller does not need that value; the state is returned
    // regardless. After a failed command neither is written.
    if (first != nullptr) *first = request.u64(at::first);
    if (count != nullptr) *count = request.u32(at::count);
    return request.u8(at::state);
}

void VXLX_driver_interface::clear_disk_info(DWORD disk) {
    VXLX_trace_scope scope("VXLX_driver_interface::clear_disk_info");
    // The reply has no fields to read, so returning without an exception is the only sign of
    // success.
    DiskRequest request(VXDRV_CLEAR_DISK_INFO, disk);
    driver_command(request.bytes());
}

void VXLX_driver_interface::clear_power_fail(DWORD disk) {
    VXLX_trace_scope scope("VXLX_driver_interface::clear_power_fail");
    DiskRequest request(VXDRV_CLEAR_POWER_FAIL, disk);
    driver_command(request.bytes());
}
