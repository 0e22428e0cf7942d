// The VXFS volume once its host file exists: mounting it from the recorded
// map, dismounting, the sectors it reserves, and moving or deleting the host
// file. Moves never change a file's sectors, so the map stays valid.

#include "disk/vxfs.h"

#include <algorithm>
#include <vector>

#include "disk/vxfs_map.h"
#include "util/trace_scope.h"
#include "vaultrix/chain_records.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"

namespace {

// Drives the mounted volume through the disk object, which holds the mount state and the location
// of the recorded map, and handles the host file by name. Mounting and listing reserved runs share
// read_map, which walks the map's sector chain, reads its bytes and decodes the entries. Deleting
// dismounts first, then releases disk information stored in the file, then removes it. Committing
// gives a finished temporary file its final name and keeps the previous file aside until that has
// worked. Failed map reads and moves are thrown, while a failed delete is just traced.
constexpr DWORD kMoveFailed = 0xE0030009;
// Put on the host file under its final name. They are reset to normal before a move or delete,
// since Windows refuses to delete a read-only file.
constexpr DWORD kHostAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

bool exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The disk's information created inside the host file goes with it: erased
// and forgotten by the driver before the file is deleted, so no later record
// or power-fail write lands in whatever file takes the freed clusters. A
// failure passes on and the file stays.
void release_disk_info_in(VXLX_disk& disk, const std::u16string& path,
                          const VXLX_trace_scope& scope) {
    if (!disk.has_disk_info()) return;
    // The call with an empty span returns the number of sectors, which sizes the list; the second
    // call fills it, and its own result sets the final length.
    std::vector<std::uint64_t> sectors(disk.map_file_sectors(path, {}));
    sectors.resize(disk.map_file_sectors(path, sectors));
    // The binary search needs the sectors in ascending order. A file that does not hold the first
    // information sector leaves the disk information alone.
    if (!std::binary_search(sectors.begin(), sectors.end(), disk.get_first_info_sector())) return;
    scope.print("Clearing disk info held by %S", path.c_str());
    disk.driver().clear_disk_info(disk.get_disk_number());
}

void trace_move_failure(const VXLX_trace_scope& scope, const std::u16string& from,
                        const std::u16string& to) {
    // Read before tracing, because calls made while printing may replace the thread's last error.
    const DWORD error = GetLastError();
    scope.print("Error renaming file %d (0x%08x)", int(error), error);
    scope.print("From: %S", from.c_str());
    scope.print("To  : %S", to.c_str());
}

// The first "<target>.<n>" that is free, n from 1 to 9999; empty if none.
std::u16string free_aside_name(const std::u16string& target) {
    for (int n = 1; n < 10000; ++n) {
        std::u16string name = target + u".";
        for (char c : std::to_string(n)) name += char16_t(c);
        if (!exists(name)) return name;
    }
    return {};
}

}  // namespace

bool VXLX_vxfs::vxfs_is_mounted() { return disk_.is_vxfs_mounted(); }

void VXLX_vxfs::dismount_vxfs_volume() {
    VXLX_trace_scope scope("VXLX_vxfs::dismount_vxfs_volume");
    // Without a mounted volume this does nothing, so deletion can call it unconditionally.
    if (disk_.is_vxfs_mounted()) disk_.dismount_vxfs(1);
}

DWORD VXLX_vxfs::read_map(std::span<std::uint64_t> chain, DWORD& chain_count,
                          std::span<VXDRV_vxfs_map_entry> map) {
    DWORD count = 0;
    const std::uint64_t first = disk_.get_vxfs_map_location(count);
    // Callers give `map` exactly this room, so a larger recorded count must stop here, before the
    // decode loop would write past its end.
    if (count > VXLX_VXFS_MAP_ROOM) VXLX_throw(VXLX_VXFS_MAP_FULL);
    DWORD total = 0;
    if (const DWORD status = disk_.chain_walk(first, CHAIN_VXFS_MAP, chain, chain_count, total))
        VXLX_throw(status);
    // Tested after the walk, so a broken chain is reported with its own status rather than as a
    // bad size.
    if (count == 0) VXLX_throw(VXLX_VXFS_BAD_SIZE);
    std::vector<std::uint8_t> bytes(std::size_t(count) * VXDRV_vxfs_map_entry::size);
    if (const DWORD status =
            disk_.chain_transfer(CHAIN_VXFS_MAP, 1, chain.first(chain_count), bytes, nullptr))
        VXLX_throw(status);
    for (DWORD i = 0; i < count; ++i)
        vxproto::decode(VXDRV_const_bytes<VXDRV_vxfs_map_entry::size>(
                            bytes.data() + i * VXDRV_vxfs_map_entry::size,
                            VXDRV_vxfs_map_entry::size),
                        map[i]);
    return count;
}

void VXLX_vxfs::mount_vxfs_volume() {
    VXLX_trace_scope scope("VXLX_vxfs::mount_vxfs_volume");
    scope.print("Mounting VXFS on Disk%d", int(disk_.get_disk_number()));
    std::array<std::uint64_t, VXLX_PIECE_SECTORS> chain{};
    std::vector<VXDRV_vxfs_map_entry> map(VXLX_VXFS_MAP_ROOM);
    DWORD chain_count = 0;
    const DWORD count = read_map(chain, chain_count, map);
    disk_.mount_vxfs(VXLX_VXFS_FIRST_FAT_SECTOR, std::span(map).first(count));
}

DWORD VXLX_vxfs::get_vxfs_reserved_runs(std::span<VXDRV_sector_run> runs) {
    VXLX_trace_scope scope("VXLX_vxfs::get_vxfs_reserved_runs");
    DWORD recorded = 0;
    disk_.get_vxfs_map_location(recorded);
    // No recorded map means nothing is reserved. Going on would make read_map throw for a count of
    // 0.
    if (recorded == 0) return 0;
    std::array<std::uint64_t, VXLX_PIECE_SECTORS> chain{};
    std::vector<VXDRV_vxfs_map_entry> map(VXLX_VXFS_MAP_ROOM);
    DWORD chain_count = 0;
    const DWORD count = read_map(chain, chain_count, map);
    const std::span<std::uint64_t> chain_sectors(chain.data(), chain_count);
    const DWORD chain_runs = disk_.coalesce_sectors(chain_sectors, {});
    // An empty span asks for the number of runs needed. Otherwise as many as fit are copied, chain
    // runs before map runs: with 2 and 3 of them and room for 4, the last map run is left out and
    // 4 is returned.
    if (runs.empty()) return chain_runs + count;
    std::vector<VXDRV_sector_run> all(chain_runs + count);
    disk_.coalesce_sectors(chain_sectors, std::span(all).first(chain_runs));
    for (DWORD i = 0; i < count; ++i) all[chain_runs + i] = {map[i].disk_sector, map[i].count};
    const std::size_t stored = std::min(all.size(), runs.size());
    std::copy_n(all.begin(), stored, runs.begin());
    return DWORD(stored);
}

void VXLX_vxfs::delete_vxfs_host_file(const std::u16string& path) {
    VXLX_trace_scope scope("VXLX_vxfs::delete_vxfs_host_file");
    dismount_vxfs_volume();
    release_disk_info_in(disk_, path, scope);
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileW(path.c_str()))
        scope.print("Unable to delete %S (%d)", path.c_str(), int(GetLastError()));
}

void VXLX_vxfs::commit_vxfs_host_file(const std::u16string& temp_path) {
    VXLX_trace_scope scope("VXLX_vxfs::commit_vxfs_host_file");
    const std::size_t slash = temp_path.find_last_of(u'\\');
    // The target shares the temporary file's folder: "C:\a\new.tmp" leads to "C:\a\Vaultrix.fs",
    // and a bare name to a bare "Vaultrix.fs".
    const std::u16string target =
        (slash == std::u16string::npos ? std::u16string() : temp_path.substr(0, slash + 1)) +
        u"Vaultrix.fs";
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    std::u16string aside;
    // MoveFileW does not replace an existing file, so the previous host file must first give up
    // its name.
    if (exists(target)) {
        aside = free_aside_name(target);
        if (aside.empty() || !MoveFileW(target.c_str(), aside.c_str())) {
            trace_move_failure(scope, target, aside);
            SetFileAttributesW(target.c_str(), kHostAttributes);
            VXLX_throw(kMoveFailed);
        }
    }
    SetFileAttributesW(temp_path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileW(temp_path.c_str(), target.c_str())) {
        // Traced before the previous file is moved back, as that move could change the last error.
        // The caller gets the exception even when the previous file is restored.
        trace_move_failure(scope, temp_path, target);
        if (!aside.empty() && MoveFileW(aside.c_str(), target.c_str()))
            SetFileAttributesW(target.c_str(), kHostAttributes);
        VXLX_throw(kMoveFailed);
    }
    // The previous file is deleted once the new one is in place. If the delete fails, the leftover
    // keeps its number and a later commit takes the next free one.
    if (!aside.empty()) {
        SetFileAttributesW(aside.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(aside.c_str());
    }
    SetFileAttributesW(target.c_str(), kHostAttributes);
}
