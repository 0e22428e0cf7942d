#pragma once
// One disk as the library sees it through the driver: raw sectors, where the
// disk information record and its power-fail sectors go, and conversion of
// sector runs in chunks with progress. One object serves one thread; it owns
// its own driver interface or uses one it is lent. Driver failures are thrown
// as VXLX_error codes.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "disk/driver_interface.h"
#include "disk/sector_writer.h"
#include "vxlx/host.h"
#include "vxlx/progress_sink.h"

// USB, IEEE 1394 and PCMCIA (the driver's bus codes 4, 5 and 9): the pre-boot
// code cannot reach a disk on them, and their drives count as removable.
constexpr bool VXLX_is_unsupported_bus(std::uint8_t bus) noexcept {
    return bus == 4 || bus == 5 || bus == 9;
}

class VXLX_disk : public VXLX_sector_writer {
public:
    // Waits the given milliseconds before a busy chunk is sent again.
    using Sleeper = std::function<void(DWORD milliseconds)>;

    // `host` (trace, settings, flags) and `device` are borrowed.
    VXLX_disk(VXTOK_host& host, DWORD disk,
              VXLX_driver_device& device = VXLX_platform_driver_device());
    // On the open interface of its maker (a disk manager), which must outlive
    // it and serve the same thread: no device open of its own, and the
    // interface stays open when the disk goes.
    VXLX_disk(VXTOK_host& host, DWORD disk, VXLX_driver_interface& lent);
    virtual ~VXLX_disk();

    virtual DWORD get_disk_number();                                               // 0
    // One sector request per sector; returns the last status.
    virtual DWORD read_sectors(std::uint64_t first, DWORD count, std::uint8_t* buffer);  // 1
    virtual void write_sectors(std::uint64_t first, DWORD count, const std::uint8_t* buffer);  // 2
    virtual bool has_disk_info();                                                  // 3
    // Disk information, or at least 9 spare sectors: one info sector and the
    // 8 power-fail sectors the placement needs.
    virtual bool can_hold_disk_info();                                             // 4
    virtual void create_disk_info(DWORD db_id, DWORD machine_id, DWORD alg_id,
                                  DWORD clear_flag);                               // 5
    // `ids` is {machine id, database id, algorithm id, clear flag}. Fewer
    // than 2 sectors: 0xE002000B.
    virtual void create_disk_info_in(const DWORD (&ids)[4],
                                     std::span<const std::uint64_t> sectors);      // 6
    // Converts [first, first + count) in chunks. Busy chunks are retried
    // after a random wait; after each busy answer and each chunk the sink (if
    // any) gets a VXLX_MSG_CRYPT_CHUNK and a non-zero answer ends the
    // conversion with that code. A failed chunk's sectors are traced and its
    // status thrown.
    // The first info sector; 0 without disk information.
    virtual std::uint64_t get_first_info_sector();                                 // 7
    // The info sectors, then the power-fail sectors, each list joined into
    // runs; 0 without disk information; with an empty `runs` only the count.
    virtual DWORD get_info_sector_runs(std::span<VXDRV_sector_run> runs);          // 8
    virtual DWORD crypt_sectors(DWORD encrypt, std::uint64_t first, std::uint64_t count,
                                VXLX_progress_sink* sink);                         // 9
    virtual bool is_power_fail_pending();                                          // 10
    virtual void clear_power_fail();                                               // 11
    virtual void get_info_header(std::span<std::uint8_t, 16> header);              // 12
    virtual DWORD get_algorithm_id();                                              // 13
    virtual std::uint64_t get_vxfs_map_location(DWORD& count);                     // 14
    virtual void set_vxfs_map_location(std::uint64_t sector, DWORD count);         // 15
    virtual DWORD get_partitions(std::span<VXDRV_partition_entry> entries);        // 16
    virtual void get_disk_state(VXDRV_disk_state& state);                          // 17
    virtual DWORD get_machine_id();                                                // 18
    virtual DWORD get_database_id();                                               // 19
    virtual void set_database_and_machine_id(DWORD db_id, DWORD machine_id);       // 20
    virtual void set_disk_ids(DWORD db_id, DWORD machine_id, DWORD alg_id);        // 21
    virtual void set_key_check(std::uint64_t check);                               // 22
    virtual std::uint64_t get_key_check();                                         // 23
    virtual std::uint64_t get_driver_key_check();                                  // 24
    // The disk holds an active partition on a supported bus and, when the
    // setting Disk/SystemDriveIsBootDisk is "yes", the system drive's letter.
    virtual bool is_boot_disk();                                                   // 25
    virtual bool has_crypt_state();                                                // 26
    // No disk information, or a key check of 0 or the driver's key's.
    virtual bool uses_current_key();                                               // 27
    virtual bool has_boot_record();                                                // 28
    virtual bool is_boot_record(std::span<const std::uint8_t, 512> sector);        // 29
    virtual void set_disk_reserved_regions(std::span<const VXDRV_sector_run> runs); // 30
    virtual void start_sector_locator(std::span<const std::uint8_t, 512> pattern); // 31
    virtual void stop_sector_locator();                                            // 32
    virtual void get_located_sectors(
        std::span<VXDRV_located_sector, VXDRV_LOCATED_SECTORS> table);             // 33
    // Sorts `sectors` and joins them into runs; see coalesce_sector_list.
    virtual DWORD coalesce_sectors(std::span<std::uint64_t> sectors,
                                   std::span<VXDRV_sector_run> runs);              // 34
    virtual bool is_vxfs_mounted();                                                // 35
    virtual std::u16string get_vxfs_device_name();                                 // 36
    virtual std::u16string get_vxfs_volume_path();                                 // 37
    virtual void mount_vxfs(DWORD first_fat_sector,
                            std::span<const VXDRV_vxfs_map_entry> map);            // 38
    virtual void dismount_vxfs(DWORD flag);                                        // 39
    virtual DWORD vxfs_sector_io(DWORD direction, DWORD image_sector,
                                 std::span<std::uint8_t, VXDRV_SECTOR_SIZE> data); // 40
    // Chained-sector records on this disk; 0 or a status, never thrown.
    // (slots 41-44)
    virtual DWORD chain_transfer(std::uint8_t type, int read,
                                 std::span<const std::uint64_t> sectors,
                                 std::span<std::uint8_t> data, const char* display);  // 41
    virtual DWORD chain_read_part(std::uint8_t type, std::span<const std::uint64_t> sectors,
                                  std::span<std::uint8_t> data, std::uint64_t offset);  // 42
    virtual DWORD chain_walk(std::uint64_t first, std::uint8_t type,
                             std::span<std::uint64_t> sectors, DWORD& count,
                             DWORD& total);                                        // 43
    virtual DWORD chain_format(std::uint8_t type, std::span<const std::uint64_t> sectors,
                               const char* display);                               // 44

    // The file system of the path's drive is NTFS (ignoring case).
    virtual bool is_ntfs(const std::u16string& path);                              // 45
    // The disk sectors of the file at `path` (on a partition of this disk),
    // sorted; with an empty `list` only counted. Returns the number of
    // sectors counted or stored, 0 on any failure.
    virtual DWORD map_file_sectors(const std::u16string& path,
                                   std::span<std::uint64_t> list);                 // 46

    // The formatter's writer: image sectors through vxfs_sector_io.
    DWORD write_sector(std::uint64_t sector, std::span<const std::uint8_t, 512> data) override;

    bool is_sector_excluded(std::uint64_t sector);
    // Spare sectors before the first partition, at most list.size().
    DWORD find_spare_sectors(std::span<std::uint64_t> list);
    // Returns the power-fail count; `info_count` is 0 or 1.
    DWORD find_info_sectors(std::span<std::uint64_t, 1> info, DWORD& info_count,
                            std::span<std::uint64_t, VXDRV_MAX_INFO_SECTORS> power_fail);

    // Tests replace the random wait between busy retries.
    void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
    VXLX_driver_interface& driver() { return driver_; }

private:
    void create_with(std::span<const std::uint64_t> info, std::span<const std::uint64_t> power_fail,
                     DWORD db_id, DWORD machine_id, DWORD alg_id, DWORD clear_flag);
    DWORD crypt_chunk(DWORD encrypt, std::uint64_t first, DWORD chunk);
    VXDRV_disk_info read_info();

    DWORD disk_;
    std::unique_ptr<VXLX_driver_interface> own_driver_;  // null on a lent one
    VXLX_driver_interface& driver_;
    VXTOK_host& host_;
    Sleeper sleeper_;
};
