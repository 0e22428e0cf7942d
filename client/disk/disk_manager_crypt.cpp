// The disk manager's conversion half: it gathers each disk's partitions and
// recorded runs from the driver, turns them with the drive crypt table into
// a work list (crypt_work_list), carries the list out chunk by chunk under
// the crypt mutex, and reports per drive letter how far each is encrypted.

#include <algorithm>
#include <array>
#include <vector>

#include "disk/crypt_progress_estimator.h"
#include "disk/crypt_work_list.h"
#include "disk/disk_manager.h"
#include "util/mutex_lock.h"
#include "util/trace_scope.h"
#include "vxlx/crypt_events.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/time.h"

namespace {

// One disk as the list builder and the drive states read it.
struct disk_snapshot {
    // The defaults describe a disk that the list builder does not skip, so read_disk only has to
    // record the answers it asked for. In a drive_states read, room_for_info is not asked and
    // stays true.
    DWORD number = 0;
    bool current_key = true;
    bool room_for_info = true;
    VXDRV_disk_state state{};
    std::array<VXDRV_partition_entry, VXLX_CRYPT_MAX_PARTITIONS> partitions{};
    DWORD partition_count = 0;

    // The returned layout holds spans into this snapshot's own arrays, so the snapshot must
    // neither move nor die while the layout is in use.
    VXLX_crypt_disk_layout layout() const {
        // The count comes from the driver and the array is fixed, so the smaller of the two bounds
        // the span.
        const DWORD runs = std::min<DWORD>(state.count, DWORD(state.runs.size()));
        return {number, current_key, room_for_info, std::span(state.runs).first(runs),
                std::span(partitions).first(partition_count)};
    }
};

// For work_list, read_disk may stop before it reads runs and partitions. For drive_states it reads
// them whatever key the disk uses.
enum class Purpose { work_list, drive_states };

// Takes at most 128 disks. The returned count is cut to the array size, so a larger answer cannot
// carry the copy past the end.
std::vector<DWORD> disk_numbers(VXLX_driver_interface& driver) {
    std::array<DWORD, 128> numbers{};
    const DWORD count = std::min<DWORD>(driver.get_disks(numbers), numbers.size());
    return {numbers.begin(), numbers.begin() + count};
}

// The list builder needs no more of a disk it skips than why it skips it.
disk_snapshot read_disk(VXLX_disk& disk, Purpose purpose) {
    disk_snapshot s;
    s.number = disk.get_disk_number();
    s.current_key = disk.uses_current_key();
    if (purpose == Purpose::work_list) {
        // The runs and partitions stay empty here, and so does the question about room, which is
        // put only to disks under the current key.
        if (!s.current_key) return s;
        s.room_for_info = disk.can_hold_disk_info();
        if (!s.room_for_info) return s;
    }
    disk.get_disk_state(s.state);
    s.partition_count = std::min<DWORD>(disk.get_partitions(s.partitions),
                                        DWORD(s.partitions.size()));
    return s;
}

// The vector is complete before layouts() takes spans into its elements. Pushing to it afterwards
// could reallocate it and leave those spans dangling.
std::vector<disk_snapshot> read_disks(VXTOK_host& host, VXLX_driver_device& device,
                                      VXLX_driver_interface& driver, Purpose purpose) {
    std::vector<disk_snapshot> disks;
    for (const DWORD number : disk_numbers(driver)) {
        VXLX_disk disk(host, number, device);
        disks.push_back(read_disk(disk, purpose));
    }
    return disks;
}

// The result borrows from disks, which is why callers keep the snapshots in a named local until
// the pure function has returned.
std::vector<VXLX_crypt_disk_layout> layouts(const std::vector<disk_snapshot>& disks) {
    std::vector<VXLX_crypt_disk_layout> out;
    out.reserve(disks.size());
    for (const disk_snapshot& d : disks) out.push_back(d.layout());
    return out;
}

// A partition without a drive letter carries 0, which would end the trace text early if printed
// with %c.
char printable(BYTE letter) { return letter != 0 ? char(letter) : ' '; }

WCHAR lower(WCHAR c) { return c >= u'A' && c <= u'Z' ? WCHAR(c - u'A' + u'a') : c; }

// Returns the sum of the item counts in sectors, which apply_cryption uses as the progress total:
// items of 800 and 3200 sectors give 4000.
std::uint64_t trace_work_list(const VXLX_trace_scope& scope,
                              std::span<const VXLX_crypt_work_item> list) {
    scope.print("Crypt work list:");
    std::uint64_t total = 0;
    for (const VXLX_crypt_work_item& item : list) {
        scope.print("Disk=%d, Letter=%c, Encrypt=%d, Start=%I64d, Count=%d", int(item.disk),
                    printable(item.drive_letter), int(item.encrypt), std::uint64_t(item.first),
                    int(item.count));
        total += item.count;
    }
    return total;
}

struct disk_ids {
    DWORD db_id, machine_id, alg_id;
};

// Takes the crypt mutex without waiting: whoever holds it converts now, and
// a second conversion on checks made before it finished would be stale.
void take_crypt_mutex(VXLX_mutex_lock& lock) {
    // A VXLX_error from the wait, whatever its code, is reported as the mutex being held.
    try {
        lock.wait(0);
    } catch (const VXLX_error&) {
        VXLX_throw(VXLX_ERROR_CRYPT_MUTEX_HELD);
    }
}

}  // namespace

// ---- conversion

bool VXLX_disk_manager::has_crypt_work(std::span<const VXLX_crypt_letter> table) {
    VXLX_trace_scope scope("VXLX_disk_manager::has_crypt_work");
    // The manager mutex stays held while the disks are read and the list is built. The crypt mutex
    // is not taken, as nothing is converted here.
    VXLX_mutex_lock lock(disk_manager_mutex());
    if (is_partially_installed() || !is_installed()) VXLX_throw(VXLX_ERROR_NOT_INSTALLED);
    // The builder writes into a span and returns how many items it used, so the buffer has its
    // full size beforehand.
    std::vector<VXLX_crypt_work_item> list(VXLX_MAX_WORK_ITEMS);
    return build_crypt_work_list(table, list) != 0;
}

void VXLX_disk_manager::apply_cryption(std::span<const VXLX_crypt_letter> table,
                                       VXLX_progress_sink* sink) {
    VXLX_trace_scope scope("VXLX_disk_manager::apply_cryption");
    std::unique_ptr<VXLX_disk> boot;
    {
        // This lock covers the entry checks alone and ends with the block, so a long conversion
        // does not keep other users of the manager waiting.
        VXLX_mutex_lock lock(disk_manager_mutex());
        boot = get_boot_disk();
        scope.print("Apply cryption");
        if (is_partially_installed() || !is_installed()) VXLX_throw(VXLX_ERROR_NOT_INSTALLED);
        // This gives an early answer only. Another conversion can start after it, so
        // take_crypt_mutex below is what decides.
        if (is_crypt_busy()) VXLX_throw(VXLX_ERROR_CRYPT_MUTEX_HELD);
    }
    // Constructed without taking the mutex, which the next call does. It is then held until the
    // function returns or throws, across the list building and the whole conversion.
    VXLX_mutex_lock crypt_lock(crypt_mutex(), false);
    take_crypt_mutex(crypt_lock);

    std::vector<VXLX_crypt_work_item> list(VXLX_MAX_WORK_ITEMS);
    // Built under the crypt mutex, so the recorded runs it rests on are not being changed by
    // another conversion. The resize drops the unused tail.
    list.resize(build_crypt_work_list(table, list));
    VXLX_crypt_progress_state state{};
    state.next = sink;
    state.total = trace_work_list(scope, list);
    state.last_tick = GetTickCount();

    const DWORD boot_number = boot->get_disk_number();
    const disk_ids boot_ids{boot->get_database_id(), boot->get_machine_id(),
                            boot->get_algorithm_id()};
    std::unique_ptr<VXLX_disk> disk;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const VXLX_crypt_work_item& item = list[i];
        // Preparation happens when the disk number changes, which relies on the items of one disk
        // standing next to each other in the list.
        if (i == 0 || list[i - 1].disk != item.disk) {
            disk = std::make_unique<VXLX_disk>(*host().get_token_host(), DWORD(item.disk), device());
            // Before its first item: the disk must carry the installation's
            // ids and its reserved regions, and finish a pending power fail.
            if (!disk->has_disk_info()) {
                disk->create_disk_info(boot_ids.db_id, boot_ids.machine_id, boot_ids.alg_id, 0);
            } else if (item.disk != boot_number && !disk->has_crypt_state()) {
                disk->set_disk_ids(boot_ids.db_id, boot_ids.machine_id, boot_ids.alg_id);
            }
            update_reserved_regions(item.disk);
            disk->clear_power_fail();
        }
        // There is one estimator for each item, but they share one state, so progress counts over
        // the whole list and does not restart with an item.
        VXLX_crypt_progress_estimator estimator(state);
        // Points into list, which must not be resized from here on.
        state.item = &item;
        // A nonzero answer, such as the sink's VXLX_CRYPT_STOP, leaves as an exception. The id
        // clearing below is then skipped, and the next call builds its list from what the driver
        // has recorded by then.
        if (const DWORD answer = disk->crypt_sectors(item.encrypt, item.first, item.count,
                                                     &estimator))
            VXLX_throw(answer);
        // After its last item only: a disk decrypted in several items, or
        // decrypted and then encrypted again, keeps its ids until then.
        const bool last_of_disk = i + 1 == list.size() || list[i + 1].disk != item.disk;
        if (last_of_disk && item.disk != boot_number && !disk->has_crypt_state())
            disk->set_disk_ids(0, 0, 0);
    }
}

// Takes neither mutex itself, so the crypt events can ask for the states while a conversion is
// running.
void VXLX_disk_manager::get_drive_crypt_states(std::span<std::uint8_t, 26> states) {
    VXLX_trace_scope scope("VXLX_disk_manager::get_drive_crypt_states");
    std::fill(states.begin(), states.end(), std::uint8_t{0});
    const auto disks = read_disks(*host().get_token_host(), device(), driver(),
                                  Purpose::drive_states);
    fill_drive_crypt_states(layouts(disks), states);
}

bool VXLX_disk_manager::is_unsupported_bus_drive(WCHAR letter) {
    VXLX_trace_scope scope("VXLX_disk_manager::is_unsupported_bus_drive");
    const WCHAR wanted = lower(letter);
    // Besides refusing other characters, this keeps letter 0 from matching a partition that has no
    // letter.
    if (wanted < u'a' || wanted > u'z') return false;
    for (const DWORD number : disk_numbers(driver())) {
        // The first call only asks for the number of entries. The second fills them, and its count
        // is cut to the buffer in case it has grown in between.
        std::vector<VXDRV_partition_entry> entries(driver().get_partitions(number));
        VXLX_disk disk(*host().get_token_host(), number, device());
        entries.resize(std::min<std::size_t>(disk.get_partitions(entries), entries.size()));
        for (const VXDRV_partition_entry& e : entries) {
            if (lower(e.drive_letter) != wanted) continue;
            // The first partition with the letter decides, even if a later disk lists the same
            // letter.
            return VXLX_is_unsupported_bus(e.bus);
        }
    }
    return false;
}

// ---- work list helpers over the pure functions

void VXLX_disk_manager::sort_partitions(std::span<VXDRV_partition_entry> entries) {
    ::sort_partitions(entries);
}

// The leading :: picks the free function; without it the call would name this member again.
void VXLX_disk_manager::sort_sector_runs(std::span<VXDRV_sector_run> runs) {
    ::sort_sector_runs(runs);
}

void VXLX_disk_manager::get_letter_crypt_run(const VXDRV_partition_entry& partition,
                                             std::span<const VXLX_crypt_letter> table,
                                             VXDRV_sector_run& wanted) {
    wanted = ::get_letter_crypt_run(partition, table);
}

DWORD VXLX_disk_manager::add_encrypt_items(BYTE letter, DWORD disk,
                                           std::span<const VXDRV_sector_run> crypt_runs,
                                           std::uint64_t first, std::uint64_t count,
                                           std::span<VXLX_crypt_work_item> output) {
    return DWORD(::add_encrypt_items(letter, disk, crypt_runs, {first, count}, output, 0));
}

DWORD VXLX_disk_manager::add_decrypt_items(BYTE letter, DWORD disk,
                                           std::span<const VXDRV_sector_run> crypt_runs,
                                           std::uint64_t first, std::uint64_t count,
                                           std::span<VXLX_crypt_work_item> output) {
    return DWORD(::add_decrypt_items(letter, disk, crypt_runs, {first, count}, output, 0));
}

// Reads the disks afresh on each call, so the list reflects the present runs. Both callers in this
// file pass room for VXLX_MAX_WORK_ITEMS.
DWORD VXLX_disk_manager::build_crypt_work_list(std::span<const VXLX_crypt_letter> table,
                                               std::span<VXLX_crypt_work_item> output) {
    const auto disks = read_disks(*host().get_token_host(), device(), driver(),
                                  Purpose::work_list);
    return DWORD(::build_crypt_work_list(layouts(disks), table, output));
}

// ---- the crypt events' drive-state source

void VXLX_disk_manager_drive_states(VXLX_host& host, std::span<std::uint8_t, 26> states) {
    // A manager made just for this query. It is not opened, since the states come from the driver.
    VXLX_disk_manager manager(host);
    manager.get_drive_crypt_states(states);
}
