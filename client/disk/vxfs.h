#pragma once
// The VXFS volume: a small FAT volume the pre-boot environment reads, kept in
// a host file (Vaultrix.fs) on a partition of the boot disk. VXLX_vxfs
// creates and maps the host file, formats the image, stores the sector map
// as a chained record the disk information points at, and mounts, commits
// and deletes it. Failures are thrown as VXLX_error codes (0xE003xxxx, see
// vxfs_map.h for the map's). One object serves one thread; creation and
// mounting run under the disk manager's mutex (the sector locator is
// driver-wide).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "disk/disk.h"
#include "disk/host_file_placement.h"
#include "vaultrix/driver_records.h"
#include "vxlx/host.h"
#include "win32/types.h"

// {machine id, database id, algorithm id, clear flag}: when given, the boot
// disk's disk information goes into the host file.
using VXLX_vxfs_ids = std::array<DWORD, 4>;

inline constexpr DWORD VXLX_VXFS_MIN_SIZE = 9 * 0x100000;  // 8 MB would be read as FAT12
inline constexpr DWORD VXLX_VXFS_MAX_SIZE = 0x1FFFFFFF;
inline constexpr DWORD VXLX_VXFS_FIRST_FAT_SECTOR = 64;

// The host file size the setting Disk/Vxfs.DefaultSize (MB, default 20)
// asks for, clamped to 9 MB to 511 MB so create_vxfs always accepts it.
DWORD vxfs_default_size_bytes(VXTOK_host& host);
DWORD vxfs_clamped_size_bytes(INT megabytes) noexcept;

class VXLX_vxfs {
public:
    // Both borrowed; `disk` is the boot disk.
    VXLX_vxfs(VXTOK_host& host, VXLX_disk& disk);
    virtual ~VXLX_vxfs() = default;

    // Creates "X:\Vaultrix.fs.tmp" on the boot disk, maps, formats and
    // mounts it; `path` gets the host file's path (cleared first). A size
    // outside 9 MB to 0x1FFFFFFF bytes: 0xE0030008; a mounted volume:
    // 0xE0030001. On a failure while the file is open the volume is
    // dismounted and the file deleted.
    virtual void create_vxfs(DWORD size, std::u16string& path,
                             const VXLX_vxfs_ids* ids);                           // 0
    // Moves the temporary file to Vaultrix.fs in its folder, an older one
    // aside to "Vaultrix.fs.<n>" (n below 10000) and deleted once the new one
    // is in place. Failure: 0xE0030009 with the old file back in place.
    virtual void commit_vxfs_host_file(const std::u16string& temp_path);          // 1
    // Dismounts when mounted; when the disk's information lies in the file,
    // has the driver erase and forget it first (a failure throws and keeps
    // the file); clears the attributes and deletes.
    virtual void delete_vxfs_host_file(const std::u16string& path);               // 2
    virtual bool vxfs_is_mounted();                                               // 3
    // Mounts the map the disk information records. A count above 1000:
    // 0xE0030007; no map: a chained-sector error; an empty map: 0xE0030008.
    virtual void mount_vxfs_volume();                                             // 4
    virtual void dismount_vxfs_volume();                                          // 5
    // The chain's sectors joined into runs, then one run per map entry; an
    // empty `runs` only counts, else at most runs.size() are stored. No map
    // recorded: 0.
    virtual DWORD get_vxfs_reserved_runs(std::span<VXDRV_sector_run> runs);      // 6
    virtual DWORD get_sector_mapping_mode();                                      // 7
    virtual void sort_sector_list(std::span<VXDRV_located_sector> list);          // 8
    virtual void sort_vxfs_map(std::span<VXDRV_vxfs_map_entry> map);              // 9
    virtual DWORD fat16_sectors_per_fat(DWORD sectors, DWORD sectors_per_cluster,
                                        DWORD bytes_per_sector);                  // 10
    virtual void write_vxfs_partition_sector(DWORD image_sectors, BYTE type);     // 11
    // FAT16 up to 32 MB of FAT volume, else FAT32; image sectors through the
    // driver. A FAT32 volume the formatter refuses: 0xE0030008.
    virtual void format_vxfs(DWORD image_sectors);                                // 12
    // The map functions of vxfs_map.h.
    virtual DWORD coalesce_vxfs_map(std::span<VXDRV_vxfs_map_entry> map);         // 13
    virtual DWORD map_from_located_sectors(std::span<VXDRV_located_sector> located,
                                           std::span<VXDRV_vxfs_map_entry> map,
                                           DWORD count);                          // 14
    virtual DWORD map_from_sector_list(std::span<const std::uint64_t> sectors,
                                       std::span<VXDRV_vxfs_map_entry> map,
                                       DWORD count);                              // 15
    virtual bool has_free_space(const std::u16string& root, std::uint64_t bytes); // 16
    // "X:\Vaultrix.fs.tmp" on the first partition with room; false if none.
    virtual bool find_vxfs_host_partition(DWORD size, std::u16string& path);      // 17
    // Both allocators find the host partition (none: 0xE003000E), put the
    // host file's path in `path`, and leave the volume mapped, recorded,
    // mounted and formatted.
    virtual void allocate_vxfs_by_locator(DWORD size, std::u16string& path,
                                          const VXLX_vxfs_ids* ids);              // 18
    // NTFS hosts only; any other falls back to the locator.
    virtual void allocate_vxfs_by_defrag_api(DWORD size, std::u16string& path,
                                             const VXLX_vxfs_ids* ids);           // 19

private:
    std::optional<VXLX_host_partition> host_partition(DWORD size, std::u16string& path);
    void place_by_locator(DWORD size, const VXLX_host_partition& partition, HANDLE file,
                          const VXLX_vxfs_ids* ids);
    void place_by_sector_list(DWORD size, const std::u16string& path, const VXLX_vxfs_ids* ids);
    // Joins the map, records it in the chain and the disk information,
    // mounts it and formats the image.
    void finish_map(std::span<const std::uint64_t> chain, std::span<VXDRV_vxfs_map_entry> map);
    void write_fat16(DWORD image_sectors);
    void write_image_sector(DWORD sector, std::span<const std::uint8_t, 512> data);
    DWORD read_map(std::span<std::uint64_t> chain, DWORD& chain_count,
                   std::span<VXDRV_vxfs_map_entry> map);

    VXTOK_host& host_;
    VXLX_disk& disk_;
};
