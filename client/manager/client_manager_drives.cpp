// The drives as the console shows them, the partition that holds the
// maker's recovery image, and the drive crypt table of the machine record.
// Partitions come from the driver through the partition source; a partition
// without a letter, a place, a size or a file system the system knows is
// none of the console's business.

#include "manager/client_manager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "disk/disk.h"
#include "util/trace_scope.h"
#include "vxlx/datastore.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/machine_object.h"
#include "vxlx/pipe_records.h"
#include "win32/errors.h"
#include "win32/ini.h"
#include "win32/system.h"
#include "win32/volumes.h"

namespace {

// Lists the lettered drives, finds the recovery partition and hands out the stored crypt table.
// Each of these three operations first looks at local access: without it the pipe client's answer
// is passed on as it comes, and with it the work is done here. The list and the recovery search
// share one partition walk and one filter and differ in the callback, whose false answer ends the
// walk. The crypt table comes from the machine record instead and involves no partitions.
constexpr DWORD kMaxPartitionsPerDisk = 30;
constexpr DWORD kMaxDriveListEntries = 256;

// The volume label "RECOVERY", at the FAT16 or the FAT32 place of the
// partition's first sector as the maker's tools leave it.
constexpr std::array<std::uint8_t, 8> kRecoveryLabel = {'R', 'E', 'C', 'O', 'V', 'E', 'R', 'Y'};
constexpr std::size_t kRecoveryLabelAt[] = {3, 496};

// The list is filled up to the constant, so a shorter array in the record would be overrun if the
// two drifted apart.
static_assert(sizeof(VXLX_drive_list::entries) / sizeof(VXLX_drive_list_entry) ==
              kMaxDriveListEntries);

using PartitionVisit = std::function<bool(DWORD disk, const VXDRV_partition_entry& entry)>;

// Every disk's partition entries (up to 30 a disk) in the driver's order,
// until `visit` answers false.
void for_each_partition(vxlx::PartitionSource& source, const PartitionVisit& visit) {
    // One buffer serves all disks, so entries past the current count may still hold the previous
    // disk's data.
    std::array<VXDRV_partition_entry, kMaxPartitionsPerDisk> entries;
    for (const DWORD disk : source.get_disks()) {
        // Cut here as well, so that the walk stays inside the array whatever a source answers: 35
        // becomes 30.
        const DWORD count =
            std::min<DWORD>(source.get_partitions(disk, entries), kMaxPartitionsPerDisk);
        for (DWORD i = 0; i < count; ++i) {
            // Leaves both loops, so the disks that follow are not even asked for their partitions.
            if (!visit(disk, entries[i])) return;
        }
    }
}

// Both the drive list and the recovery search rely on this filter, so a change here alters both.
// One zero among the four fields is enough to drop the partition.
bool is_lettered_volume(const VXDRV_partition_entry& entry) {
    return entry.drive_letter != 0 && entry.first != 0 && entry.count != 0 &&
           entry.recognised != 0;
}

// GetDriveTypeW wants a root path with its trailing backslash, such as "F:\".
bool is_removable_drive(BYTE letter) {
    const WCHAR root[] = {WCHAR(letter), u':', u'\\', 0};
    return GetDriveTypeW(root) == DRIVE_REMOVABLE;
}

BYTE drive_flags(const VXDRV_partition_entry& entry) {
    BYTE flags = 0;
    if (entry.boot_indicator != 0) flags |= VXLX_DRIVE_BOOT;
    // Either sign is enough. A USB hard disk usually reports itself as a fixed drive, so the drive
    // type alone would miss it.
    if (VXLX_is_unsupported_bus(entry.bus) || is_removable_drive(entry.drive_letter)) {
        flags |= VXLX_DRIVE_REMOVABLE;
    }
    return flags;
}

// The match is byte for byte and case sensitive. The later place ends at byte 503, inside the
// 512-byte sector.
bool has_recovery_label(const std::array<std::uint8_t, 512>& sector) {
    return std::any_of(std::begin(kRecoveryLabelAt), std::end(kRecoveryLabelAt),
                       [&](std::size_t at) {
                           return std::equal(kRecoveryLabel.begin(), kRecoveryLabel.end(),
                                             sector.begin() + at);
                       });
}

}  // namespace

void VXLX_client_manager::get_drive_list(VXLX_drive_list& list) {
    VXLX_trace_scope scope("VXLX_client_manager::get_drive_list");
    if (!local_access_) {
        seams_.make_pipe_client()->get_drive_list(list);
        return;
    }
    // The returned manager is not used; the call makes sure there is one. If it throws, the
    // caller's list is still untouched.
    disk_manager();
    std::memset(&list, 0, sizeof list);
    const auto source = seams_.make_partition_source(host_);
    for_each_partition(*source, [&](DWORD disk, const VXDRV_partition_entry& entry) {
        // Tested before the index is used: entry 255 is the last one written, and the next
        // partition visited ends the walk.
        if (list.count >= kMaxDriveListEntries) return false;
        if (!is_lettered_volume(entry)) return true;
        VXLX_drive_list_entry& out = list.entries[list.count++];
        out.drive_letter = entry.drive_letter;
        out.disk = disk;
        out.partition = entry.number;
        out.flags = drive_flags(entry);
        return true;
    });
}

void VXLX_client_manager::get_crypt_letters(VXLX_crypt_letter* table, DWORD room) {
    VXLX_trace_scope scope("VXLX_client_manager::get_crypt_letters");
    // A null table is accepted with room 0, which asks for nothing. The check comes before the
    // access test, so it holds for remote callers too.
    if (table == nullptr && room != 0) VXLX_throw(ERROR_INVALID_PARAMETER);
    if (!local_access_) {
        seams_.make_pipe_client()->get_crypt_letters(table, room);
        return;
    }
    disk_manager();
    // Cleared before the record is opened, so a failure there leaves the caller zeros and not old
    // contents.
    if (room != 0) std::memset(table, 0, std::size_t(room) * sizeof(VXLX_crypt_letter));
    VXLX_datastore store(host_);
    VXLX_machine_object machine(store);
    VXLX_auth_data key;
    VXLX_machine_record record{};
    open_machine_record(store, machine, key, record, ObjectAccess::read);
    // Room beyond the stored table keeps its zeros; with room 3 just the first three entries are
    // copied.
    const DWORD copied = std::min<DWORD>(room, VXLX_CRYPT_LETTER_COUNT);
    if (copied != 0) std::memcpy(table, record.crypt_table, copied * sizeof(VXLX_crypt_letter));
}

BYTE VXLX_client_manager::get_recovery_partition(DWORD* factory_image) {
    VXLX_trace_scope scope("VXLX_client_manager::get_recovery_partition");
    if (!local_access_) return seams_.make_pipe_client()->get_recovery_partition(factory_image);
    // Set before the search, so it reads 0 when nothing is found or a driver error ends the call.
    if (factory_image != nullptr) *factory_image = 0;
    const auto source = seams_.make_partition_source(host_);
    BYTE found = 0;
    for_each_partition(*source, [&](DWORD disk, const VXDRV_partition_entry& entry) {
        // The recovery image must be reachable without the operating system.
        if (!is_lettered_volume(entry) || VXLX_is_unsupported_bus(entry.bus)) return true;
        std::array<std::uint8_t, 512> sector{};
        // A read error is not caught here: it ends the search and reaches the caller, even if a
        // later partition carries the label.
        source->read_sector(disk, entry.first, sector);
        if (!has_recovery_label(sector)) return true;
        found = entry.drive_letter;
        return false;
    });
    if (found == 0) return 0;
    host_.trace_w(0, u"Recovery partition = %C\n", int(found));
    // The files are looked at only when the caller asked for the answer.
    if (factory_image != nullptr) *factory_image = is_factory_image(found);
    return found;
}

// Two signs are tried in turn: a log on the recovery drive, then a script in the running system's
// Windows folder. Building the strings can throw, and without the catch-all that would end the
// process, since the method is noexcept.
DWORD VXLX_client_manager::is_factory_image(WCHAR letter) noexcept {
    try {
        const std::u16string master_log = std::u16string(1, letter) + u":\\Master.log";
        // A missing file or key yields the default 0. The value must be exactly 1: "2" and "junk"
        // go on to the second sign.
        if (GetPrivateProfileIntW(u"Master", u"Factory", 0, master_log.c_str()) == 1) {
            host_.trace_w(0, u"Is factory image 1\n");
            return 1;
        }
        WCHAR windows[MAX_PATH] = {};
        const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
        WIN32_FIND_DATAW data;
        // A length of MAX_PATH or more is the size the call would have needed, not the characters
        // written, so using it would read past the buffer.
        if (length != 0 && length < MAX_PATH &&
            find_file_data((std::u16string(windows, length) + u"\\RKINST\\SCRIPT.INI").c_str(),
                           data)) {
            host_.trace_w(0, u"Is factory image 2\n");
            return 1;
        }
        host_.trace_w(0, u"Not factory image\n");
    } catch (...) {
        // A file that cannot be looked at counts as absent.
    }
    return 0;
}
