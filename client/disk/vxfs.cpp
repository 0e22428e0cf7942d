// Creating the VXFS volume: the host partition, the host file written piece
// by piece and mapped by the sector locator or by the file system's
// retrieval pointers, and the map that makes it a volume. Mounting,
// committing and formatting live in vxfs_volume.cpp and vxfs_format.cpp.

#include "disk/vxfs.h"

#include <algorithm>
#include <new>
#include <vector>

#include "disk/vxfs_map.h"
#include "util/trace_scope.h"
#include "vaultrix/chain_records.h"
#include "vxlx/error.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/handles.h"

namespace {

// Creating a volume turns a host file into a list of disk sectors and that list into a mounted,
// formatted image. create_vxfs checks its arguments and picks one of two allocators, which either
// locate marker pieces through the driver or ask the file system where a zero-filled file lies. In
// both, piece 0 becomes the chain that stores the map, piece 1 holds the disk information when ids
// are given, and the rest is the image. Both end in finish_map, whose steps depend on their order:
// write the map, record where it is, mount, format.
constexpr DWORD kChainSectors = VXLX_PIECE_SECTORS;
constexpr DWORD kHostAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr DWORD kCreateFailed = 0xE0030009;
constexpr DWORD kNoRoom = 0xE003000E;
constexpr DWORD kNotLocated = 0xE003000D;
// The values follow the field order of the struct: reading back, writing, seeking, not located.
constexpr VXLX_placement_errors kErrors{0xE003000A, 0xE003000B, 0xE003000C, kNotLocated};

// Pieces of the host file: the chain, the disk information when asked, the
// image.
DWORD piece_count(DWORD size, const VXLX_vxfs_ids* ids) {
    // 20 MB is 320 image pieces, so 321 with the chain and 322 with disk information. The division
    // drops a partial last piece: a size one byte above 9 MB still gives 144 image pieces.
    return size / VXLX_PIECE_BYTES + 1 + (ids ? 1 : 0);
}

// The open host file; closed on every path.
class OpenHostFile {
public:
    explicit OpenHostFile(const std::u16string& path) {
        // A leftover file may carry the read-only, hidden and system attributes set on completion,
        // and a read-only file cannot be deleted. Both results are ignored because usually there
        // is nothing to remove; the create below decides.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
        // No sharing keeps other openers out while the sectors are being determined. Unbuffered
        // access makes the read-back go to the disk instead of the cache, which the locator
        // depends on.
        handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) VXLX_throw(kCreateFailed);
    }
    ~OpenHostFile() { close(); }
    OpenHostFile(const OpenHostFile&) = delete;
    OpenHostFile& operator=(const OpenHostFile&) = delete;
    HANDLE get() const { return handle_; }
    void close() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        // Resetting the handle lets callers close early, with the destructor's later call doing
        // nothing.
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

void create_info_in(VXLX_disk& disk, const VXLX_vxfs_ids& ids,
                    std::span<const std::uint64_t> sectors) {
    const DWORD raw[4] = {ids[0], ids[1], ids[2], ids[3]};
    disk.create_disk_info_in(raw, sectors);
}

std::vector<VXDRV_vxfs_map_entry> map_room() {
    try {
        // Allocated at full capacity up front; callers keep the number of entries used and pass on
        // only that part.
        return std::vector<VXDRV_vxfs_map_entry>(VXLX_VXFS_MAP_ROOM);
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
}

}  // namespace

DWORD vxfs_clamped_size_bytes(INT megabytes) noexcept {
    // Clamping happens while the value is still signed, so -1 becomes 9 MB rather than a huge
    // number. The upper end, 511 MB, is 0x1FF00000 and stays below the maximum size; 512 MB would
    // exceed it.
    return DWORD(std::clamp<INT>(megabytes, 9, 511)) * 0x100000;
}

DWORD vxfs_default_size_bytes(VXTOK_host& host) {
    return vxfs_clamped_size_bytes(host.get_setting_int(u"Disk", u"Vxfs.DefaultSize", 20));
}

VXLX_vxfs::VXLX_vxfs(VXTOK_host& host, VXLX_disk& disk) : host_(host), disk_(disk) {}

void VXLX_vxfs::create_vxfs(DWORD size, std::u16string& path, const VXLX_vxfs_ids* ids) {
    VXLX_trace_scope scope("VXLX_vxfs::create_vxfs");
    // Cleared before the checks, so a refused request leaves no stale path that a caller might
    // clean up.
    path.clear();
    scope.print("Creating VXFS on Disk%d: Size=%d bytes (%dMB)", int(disk_.get_disk_number()),
                int(size), int(size / 0x100000));
    if (size < VXLX_VXFS_MIN_SIZE || size > VXLX_VXFS_MAX_SIZE) VXLX_throw(VXLX_VXFS_BAD_SIZE);
    if (vxfs_is_mounted()) VXLX_throw(VXDRV_STATUS_VXFS_MOUNTED);
    if (current_mapping_method() == VXLX_mapping_method::locator)
        allocate_vxfs_by_locator(size, path, ids);
    else
        allocate_vxfs_by_defrag_api(size, path, ids);
}

std::optional<VXLX_host_partition> VXLX_vxfs::host_partition(DWORD size, std::u16string& path) {
    VXLX_trace_scope scope("VXLX_vxfs::find_vxfs_host_partition");
    const auto partition = find_host_partition(disk_, size);
    if (!partition) {
        scope.print("No host partition for VXFS found");
        return std::nullopt;
    }
    // Written only once a partition is found; otherwise the caller's string stays as it was.
    path = partition->root() + u"Vaultrix.fs.tmp";
    scope.print(partition->active ? "Allocating VXFS on boot partition"
                                  : "Allocating VXFS on non-boot partition");
    return partition;
}

bool VXLX_vxfs::find_vxfs_host_partition(DWORD size, std::u16string& path) {
    return host_partition(size, path).has_value();
}

bool VXLX_vxfs::has_free_space(const std::u16string& root, std::uint64_t bytes) {
    // The global qualifier is needed: an unqualified name would find this member and recurse
    // without end.
    return ::has_free_space(root, bytes);
}

DWORD VXLX_vxfs::get_sector_mapping_mode() { return ::get_sector_mapping_mode(); }

void VXLX_vxfs::allocate_vxfs_by_locator(DWORD size, std::u16string& path,
                                         const VXLX_vxfs_ids* ids) {
    VXLX_trace_scope scope("VXLX_vxfs::allocate_vxfs_by_locator");
    scope.print("Using VX locator sector mapping");
    const auto partition = host_partition(size, path);
    if (!partition) VXLX_throw(kNoRoom);
    scope.print("VXFS temporary host file = %S", path.c_str());
    // Opened outside the try block: if opening fails, the error goes straight out and the deletion
    // below is not attempted.
    OpenHostFile file(path);
    try {
        place_by_locator(size, *partition, file.get(), ids);
    } catch (...) {
        // The handle allows no sharing, so the file must be closed before it can be deleted.
        file.close();
        // Cleanup runs in a boundary so that its own failure does not replace the error being
        // rethrown.
        VXLX_run_boundary([&] { delete_vxfs_host_file(path); });
        throw;
    }
    file.close();
    SetFileAttributesW(path.c_str(), kHostAttributes);
}

void VXLX_vxfs::place_by_locator(DWORD size, const VXLX_host_partition& partition, HANDLE file,
                                 const VXLX_vxfs_ids* ids) {
    // One locator serves the whole file, so the check for duplicates spans chain, disk information
    // and image alike.
    VXLX_host_file_locator locator(disk_, partition, kErrors);
    std::vector<VXDRV_vxfs_map_entry> map = map_room();
    std::array<std::uint64_t, kChainSectors> chain{};
    DWORD count = 0;
    const DWORD pieces = piece_count(size, ids);
    for (DWORD p = 0; p < pieces; ++p) {
        const auto sectors = locator.place_piece(file, p);
        if (p == 0) {
            // Kept until the end, because the map to be stored there is complete only after the
            // last piece.
            chain = sectors;
        } else if (ids && p == 1) {
            create_info_in(disk_, *ids, sectors);
        } else {
            std::array<VXDRV_located_sector, VXLX_PIECE_SECTORS> located{};
            // The map function takes disk and sector pairs, so each plain sector number is joined
            // with the boot disk's number. For 9 MB with ids, pieces 2 to 145 come here, 144
            // pieces or 18432 sectors.
            for (DWORD i = 0; i < VXLX_PIECE_SECTORS; ++i)
                located[i] = {disk_.get_disk_number(), sectors[i]};
            // `count` goes in as the entries already used and comes back as the new total, so the
            // next piece appends after them.
            count = map_from_located_sectors(located, map, count);
        }
    }
    finish_map(chain, std::span(map).first(count));
}

void VXLX_vxfs::allocate_vxfs_by_defrag_api(DWORD size, std::u16string& path,
                                            const VXLX_vxfs_ids* ids) {
    VXLX_trace_scope scope("VXLX_vxfs::allocate_vxfs_by_defrag_api");
    // Also fills in `path`, which the NTFS test needs.
    if (!host_partition(size, path)) VXLX_throw(kNoRoom);
    if (!disk_.is_ntfs(path)) {
        scope.print("File can not be mapped by defrag API");
        // The fallback searches for a partition again and sets `path` anew.
        allocate_vxfs_by_locator(size, path, ids);
        return;
    }
    scope.print("Using defrag api sector mapping");
    std::vector<std::uint8_t> zeros;
    try {
        // Zeros suffice here, since positions come from the file system and not from recognising
        // content.
        zeros.resize(VXLX_PIECE_BYTES);
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    scope.print("VXFS temporary host file = %S", path.c_str());
    {
        OpenHostFile file(path);
        try {
            for (DWORD p = 0; p < piece_count(size, ids); ++p) {
                LARGE_INTEGER at{};
                at.QuadPart = LONGLONG(p) * VXLX_PIECE_BYTES;
                if (!SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN))
                    VXLX_throw(kErrors.seek);
                DWORD done = 0;
                // Writing each piece, rather than just setting the length, makes the file system
                // allocate clusters that can be mapped.
                if (!WriteFile(file.get(), zeros.data(), VXLX_PIECE_BYTES, &done, nullptr) ||
                    done != VXLX_PIECE_BYTES)
                    VXLX_throw(kErrors.write);
            }
        } catch (...) {
            file.close();
            VXLX_run_boundary([&] { delete_vxfs_host_file(path); });
            throw;
        }
    }
    // Outside the inner scope, so the file is closed before its sectors are asked for.
    place_by_sector_list(size, path, ids);
}

// The file is closed here; a failure leaves it for the install's abandon.
void VXLX_vxfs::place_by_sector_list(DWORD size, const std::u16string& path,
                                     const VXLX_vxfs_ids* ids) {
    // For 20 MB without ids this is 321 × 128 = 41088 sectors.
    const DWORD needed = piece_count(size, ids) * VXLX_PIECE_SECTORS;
    // The empty span asks only for the count, which sizes the list for the second call.
    const DWORD count = disk_.map_file_sectors(path, {});
    if (count < needed) VXLX_throw(kNotLocated);
    std::vector<std::uint64_t> sectors;
    try {
        sectors.resize(count);
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    // Only what the second asking stored is the file's: entries past it
    // would map image sectors onto disk sector 0.
    const DWORD stored = disk_.map_file_sectors(path, sectors);
    // Checked again because the second answer may be shorter than the first, and the fixed slices
    // below need at least this many entries.
    if (stored < needed) VXLX_throw(kNotLocated);
    sectors.resize(stored);
    const std::span<const std::uint64_t> list(sectors);
    // List positions 0 to 127 are the chain. With ids, 128 to 255 hold the disk information and
    // the image starts at 256; without them it starts at 128.
    DWORD image_first = kChainSectors;
    if (ids) {
        create_info_in(disk_, *ids, list.subspan(kChainSectors, VXLX_PIECE_SECTORS));
        image_first += VXLX_PIECE_SECTORS;
    }
    std::vector<VXDRV_vxfs_map_entry> map = map_room();
    // Takes the whole tail, so sectors the file has beyond the needed number become part of the
    // image.
    const DWORD entries = map_from_sector_list(list.subspan(image_first), map, 0);
    finish_map(list.first(kChainSectors), std::span(map).first(entries));
    SetFileAttributesW(path.c_str(), kHostAttributes);
}

void VXLX_vxfs::finish_map(std::span<const std::uint64_t> chain,
                           std::span<VXDRV_vxfs_map_entry> map) {
    VXLX_trace_scope scope("VXLX_vxfs::finish_map");
    // Joining returns the number of entries left, and the span is cut to it before numbering, so
    // that leftover entries get no image sectors.
    map = map.first(coalesce_vxfs_map(map));
    const std::uint64_t image_sectors = assign_image_sectors(map);
    for (const VXDRV_vxfs_map_entry& e : map)
        scope.print("VXFS: Physical=%I64d, Virtual=%d, Count=%d", e.disk_sector,
                    int(e.image_sector), int(e.count));
    // Tested before anything is written to the disk; it also makes the narrowing to DWORD in the
    // format call lossless.
    if (image_sectors > 0xFFFFFFFFu) VXLX_throw(VXLX_VXFS_BAD_SIZE);
    if (const DWORD status = disk_.chain_format(CHAIN_VXFS_MAP, chain, nullptr)) VXLX_throw(status);
    std::vector<std::uint8_t> bytes(map.size() * VXDRV_vxfs_map_entry::size);
    // Entries are encoded one after another at a fixed size, entry i at i × size, rather than
    // copied from memory as structs.
    for (std::size_t i = 0; i < map.size(); ++i)
        vxproto::encode(map[i], VXDRV_bytes<VXDRV_vxfs_map_entry::size>(
                                    bytes.data() + i * VXDRV_vxfs_map_entry::size,
                                    VXDRV_vxfs_map_entry::size));
    if (const DWORD status = disk_.chain_transfer(CHAIN_VXFS_MAP, 0, chain, bytes, nullptr))
        VXLX_throw(status);
    // Recorded only after the chain holds the map; a failure before this point leaves the disk
    // information without a reference to an unwritten map.
    disk_.set_vxfs_map_location(chain.front(), DWORD(map.size()));
    disk_.mount_vxfs(VXLX_VXFS_FIRST_FAT_SECTOR, map);
    // Comes after mounting because the formatter writes image sectors through the driver, which
    // needs the map to place them.
    format_vxfs(DWORD(image_sectors));
}

void VXLX_vxfs::sort_sector_list(std::span<VXDRV_located_sector> list) {
    sort_located_sectors(list);
}

void VXLX_vxfs::sort_vxfs_map(std::span<VXDRV_vxfs_map_entry> map) { sort_map_entries(map); }

DWORD VXLX_vxfs::coalesce_vxfs_map(std::span<VXDRV_vxfs_map_entry> map) {
    return coalesce_map(map);
}

DWORD VXLX_vxfs::map_from_located_sectors(std::span<VXDRV_located_sector> located,
                                          std::span<VXDRV_vxfs_map_entry> map, DWORD count) {
    // Appends after the first `count` entries and returns the new total, as the list version below
    // does.
    return append_located_runs(located, map, count);
}

DWORD VXLX_vxfs::map_from_sector_list(std::span<const std::uint64_t> sectors,
                                      std::span<VXDRV_vxfs_map_entry> map, DWORD count) {
    return append_sector_runs(sectors, map, count);
}
