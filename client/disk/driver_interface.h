#pragma once
// The library's side of the driver's control channel: it opens \\.\VAULTRIX,
// checks the driver's version once, and turns each driver command into a
// method that builds the request, sends it and copies the results out. A
// failed status is thrown as its code (VXLX_error), except 0xE0020004, which
// the partition probe relies on and which is returned.

#include "vaultrix/driver_protocol.h"
#include "vaultrix/driver_records.h"
#include "win32/types.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

// How the interface reaches the control device. The platform's form opens it
// with CreateFileW and sends requests with DeviceIoControl; tests put a
// scripted device in its place.
class VXLX_driver_device {
public:
    virtual ~VXLX_driver_device() = default;
    // The opened control device, or INVALID_HANDLE_VALUE.
    virtual HANDLE open_device() = 0;
    // One request whose input and output are the same `length` bytes at
    // `buffer`. FALSE when the request itself failed; else `returned` is
    // the number of bytes the driver gave back.
    virtual BOOL control(HANDLE device, DWORD code, void* buffer, DWORD length,
                         DWORD& returned) = 0;
    virtual void close_device(HANDLE device) = 0;
};

// The platform's device; one for the process, usable from any thread.
VXLX_driver_device& VXLX_platform_driver_device();

// One object serves one thread. It opens the device on its first command and
// keeps it open until close_driver or destruction; later commands reuse the
// handle without a second version check. Every method may throw VXLX_error:
// 0xE0020018 the device could not be opened, 0xE0020019 the driver's version
// does not match, 0xE0020017 the request itself failed or came back short,
// 0xE0000001 no memory, or the driver's status.
class VXLX_driver_interface {
public:
    // `device` is borrowed and must outlive the object.
    explicit VXLX_driver_interface(VXLX_driver_device& device = VXLX_platform_driver_device());
    ~VXLX_driver_interface();
    VXLX_driver_interface(const VXLX_driver_interface&) = delete;
    VXLX_driver_interface& operator=(const VXLX_driver_interface&) = delete;

    // Nothing when open. Otherwise opens the device and asks the version; a
    // version outside 0x00010000 to 0x000100FF closes the device again and
    // throws 0xE0020019, so a later call tests it afresh.
    void open_driver();
    DWORD get_driver_version();
    // 0 until the device is opened; the second word is kept, not read.
    DWORD driver_version() const noexcept { return version_; }
    DWORD driver_version_word2() const noexcept { return version_word2_; }
    void close_driver() noexcept;

    // Fills the header (size 76, the command) of a buffer of at least 76 bytes.
    static void make_driver_header(std::span<std::uint8_t> buffer, DWORD command);
    // Sends the buffer as one IOCTL_VXDRV_COMMAND (opening the device first
    // when needed) and returns its status when it is 0 or 0xE0020004.
    DWORD driver_command(std::span<std::uint8_t> buffer);

    // Disks, disk information and regions.
    // The disk numbers (at most 128); copies as many as `numbers` holds.
    DWORD get_disks(std::span<DWORD> numbers = {});
    // False when the driver answers 0xE002000A; other failures are thrown.
    bool has_disk_info(DWORD disk);
    // Each list is cut to its first 64 sectors.
    void create_disk_info(DWORD disk, std::span<const std::uint64_t> info_sectors,
                          std::span<const std::uint64_t> power_fail_sectors, DWORD clear_flag,
                          const VXDRV_disk_info& info);
    // Returns the conversion limit (most sectors one crypt run may cover).
    DWORD get_disk_info(DWORD disk, VXDRV_disk_info& info);
    void set_disk_info(DWORD disk, const VXDRV_disk_info& info);
    // Counts above 64 are taken as 64.
    void get_info_sectors(DWORD disk, DWORD& info_count,
                          std::span<std::uint64_t, VXDRV_MAX_INFO_SECTORS> info_sectors,
                          DWORD& power_fail_count,
                          std::span<std::uint64_t, VXDRV_MAX_INFO_SECTORS> power_fail_sectors);
    // A run count above 30 is taken as 30.
    void get_disk_state(DWORD disk, VXDRV_disk_state& state);
    // The disk's full partition count.
    DWORD get_partitions(DWORD disk);
    // Fills up to entries.size() entries and returns how many it filled.
    DWORD get_partitions(DWORD disk, std::span<VXDRV_partition_entry> entries);
    // The algorithm ids (at most 256); copies as many as `ids` holds.
    DWORD get_algorithms(std::span<DWORD> ids = {});
    // Replaces the disk's reserved regions; no runs clears them.
    void set_reserved_regions(DWORD disk, std::span<const VXDRV_sector_run> runs);
    // The power-fail state byte; the interrupted run into the outs given.
    BYTE get_power_fail(DWORD disk, std::uint64_t* first, DWORD* count);
    void clear_power_fail(DWORD disk);
    // Zeroes the disk's information and power-fail sectors and makes the
    // driver forget them; for a file holding them that is about to go.
    void clear_disk_info(DWORD disk);

    // Keys. The request buffers are wiped before they are freed.
    // An empty key clears the boot key (sent with algorithm id 0). A key
    // longer than 128 bytes is refused with 0xE0100001 before it is sent.
    void set_key(DWORD algorithm, std::span<const std::uint8_t> key);
    // Returns the key length (at most 128) and copies as many key bytes as
    // `key` holds; the algorithm id and check value go to the outs given.
    DWORD get_key(std::span<std::uint8_t> key, DWORD* algorithm, std::uint64_t* check);

    // Sectors. `direction` non-zero reads into `data`, 0 writes it.
    DWORD sector_io(DWORD disk, DWORD direction, std::uint64_t sector,
                    std::span<std::uint8_t, VXDRV_SECTOR_SIZE> data);
    // Converts `count` sectors from `first`; bit i of `bitmap` is set for
    // each sector i that failed. The ceil(count / 8) bitmap bytes (at most
    // 16384, and at most bitmap.size()) are copied out before a failed status
    // is thrown, so 0xE0020007 and 0xE0020008 still name the sectors.
    DWORD crypt_sector_run(DWORD disk, DWORD encrypt, DWORD zero, std::uint64_t first,
                           DWORD count, std::span<std::uint8_t> bitmap);
    void start_sector_locator(std::span<const std::uint8_t, VXDRV_SECTOR_SIZE> pattern,
                              DWORD disk);
    void stop_sector_locator();
    void get_located_sectors(std::span<VXDRV_located_sector, VXDRV_LOCATED_SECTORS> table);

    // The VXFS volume.
    DWORD is_vxfs_mounted(DWORD disk);
    std::u16string get_vxfs_device_name(DWORD disk);
    // "\\Vaultrix\VxFs" for a share, "\\.\VaultrixFs" for a device link.
    std::u16string get_vxfs_volume_path(DWORD disk);
    // No entries: 0xE0030008 before anything is sent.
    void mount_vxfs(DWORD disk, DWORD first_fat_sector,
                    std::span<const VXDRV_vxfs_map_entry> entries);
    void dismount_vxfs(DWORD disk, DWORD flag);
    DWORD vxfs_sector_io(DWORD disk, DWORD direction, DWORD image_sector,
                         std::span<std::uint8_t, VXDRV_SECTOR_SIZE> data);

    // Crypt slots and boot flags.
    // A record longer than 32 bytes: 0xE002001D before anything is sent.
    DWORD set_crypt_slot(DWORD slot, std::span<const std::uint8_t> record);
    VXDRV_crypt_slot_record get_crypt_slot(DWORD slot);
    BYTE get_boot_flags();
    // Reads the flags first and writes the new byte with the word it read.
    void set_boot_flags(BYTE flags);

private:
    // The status of one request on the open device; throws only when the
    // request itself failed.
    DWORD send(std::span<std::uint8_t> buffer);
    // Returns 0 and 0xE0020004; throws every other status.
    static DWORD check_status(DWORD status);

    VXLX_driver_device& device_;
    DWORD version_ = 0;
    DWORD version_word2_ = 0;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};
