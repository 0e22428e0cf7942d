#pragma once
// The boot image: BOOTCODE.BIN stored as a chained-sector record over the
// sectors of a host file (Vaultrix.rsv) on a partition of the boot disk,
// with sector 0's boot record pointing at the chain's first sector. Placing
// finds the sectors with the driver's sector locator or the file system's
// retrieval pointers. Failures are thrown as VXLX_error codes (0xE004xxxx,
// chained-sector and driver codes passed on). One object serves one thread;
// everything runs under the disk manager's mutex (the locator is
// driver-wide).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/host_file_placement.h"
#include "vaultrix/driver_records.h"
#include "vxlx/host.h"
#include "win32/types.h"

inline constexpr DWORD VXLX_ERROR_BOOT_IMAGE_OPEN = 0xE0040001;
inline constexpr DWORD VXLX_ERROR_BOOT_IMAGE_READ = 0xE0040002;
inline constexpr DWORD VXLX_ERROR_BOOT_IMAGE_TOO_LARGE = 0xE0040003;
inline constexpr DWORD VXLX_ERROR_BOOT_HOST_FILE = 0xE0040004;
inline constexpr DWORD VXLX_ERROR_BOOT_PIECE_READ = 0xE0040005;
inline constexpr DWORD VXLX_ERROR_BOOT_PIECE_WRITE = 0xE0040006;
inline constexpr DWORD VXLX_ERROR_BOOT_PIECE_SEEK = 0xE0040007;
inline constexpr DWORD VXLX_ERROR_BOOT_NOT_LOCATED = 0xE0040008;
inline constexpr DWORD VXLX_ERROR_BOOT_NO_ROOM = 0xE0040009;

// A chain of at most 1365 sectors holds the image: at most 655,199 bytes.
inline constexpr DWORD VXLX_BOOT_CHAIN_MAX_SECTORS = 1365;
inline constexpr DWORD VXLX_BOOT_IMAGE_MAX_BYTES = 655199;
// 128 sectors of 480 data bytes: the image bytes one 64 KB piece carries.
inline constexpr DWORD VXLX_BOOT_PIECE_DATA = VXLX_PIECE_SECTORS * 480;

inline constexpr char16_t VXLX_BOOT_HOST_FILE[] = u"Vaultrix.rsv";
inline constexpr char16_t VXLX_BOOT_SECOND_HOST_FILE[] = u"Vaultrix.csc";

class VXLX_boot_image {
public:
    // Both borrowed; `disk` is the boot disk. No image is loaded.
    VXLX_boot_image(VXTOK_host& host, VXLX_disk& disk);
    virtual ~VXLX_boot_image();

    // Places the image by the sector mapping mode (1: locator; 2: locator
    // up to Windows 5.x, else the defrag API; other: defrag API). Returns
    // the chain's first sector. `banner` (or none: blanks) is the chain's
    // display text.
    virtual std::uint64_t load_boot_image(const std::u16string& image_path,
                                          const char* banner);                     // 0
    // The chain from `chain_sector` (0: none) joined into runs; with an
    // empty `runs` only counted. A broken chain: its chained-sector code.
    virtual DWORD get_boot_image_runs(std::uint64_t chain_sector,
                                      std::span<VXDRV_sector_run> runs);           // 1
    virtual void free_image_buffer();                                              // 2
    virtual DWORD get_sector_mapping_mode();                                       // 3
    virtual bool has_free_space(const std::u16string& root, std::uint64_t bytes);  // 4
    // Replaces `to` by `from` in one step, so a reader of `to` never finds
    // it missing. Success: `to` gets read-only, hidden and system; failure
    // (traced): false, `from` gets those attributes and `to`, if it was
    // there, is left as it was with them too.
    virtual bool rename_boot_host_file(const std::u16string& from,
                                       const std::u16string& to);                  // 5
    // The host path "X:\Vaultrix.rsv" on the first partition of the boot
    // disk (active ones first) with more than `size` bytes free, and when
    // `temp_path` is given a new empty file "X:\$VX....TMP" there. No such
    // partition: false. The temporary file cannot be made: 0xE0040004.
    virtual bool create_boot_temp_file(std::uint64_t size, std::u16string& host_path,
                                       std::u16string* temp_path);                 // 6
    // Loads the image, replacing any loaded one. Cannot be opened:
    // 0xE0040001; empty, or cannot be read whole: 0xE0040002; above
    // 655,199 bytes: 0xE0040003 (nothing larger is read into memory).
    virtual DWORD read_boot_image(const std::u16string& path);                     // 7
    // Both place the image in a new temporary host file, write the chain,
    // point sector 0's boot record (when there is one) at it and move the
    // file over Vaultrix.rsv, deleting any Vaultrix.csc beside it. On any
    // failure the temporary file is deleted, sector 0 and the old host file
    // are as they were, and the error is thrown (a failed move: 0xE0040004).
    virtual std::uint64_t place_boot_image_by_locator(const std::u16string& image_path,
                                                      const char* banner);         // 8
    // Falls back to the locator on a host partition that is not NTFS.
    virtual std::uint64_t place_boot_image_by_defrag_api(const std::u16string& image_path,
                                                         const char* banner);      // 9

    // Whether the boot code must be written again: a Vaultrix.csc beside
    // Vaultrix.rsv asks for it; one alone is renamed to Vaultrix.rsv (with
    // the file locker off meanwhile) and asks only if that fails. Errors are
    // traced and give false; the locker is always switched on again.
    bool regenerate_boot_host_file();
    // Whether a Vaultrix.csc lies on the host partition, what the call above
    // acts on; only reads. True when it cannot tell.
    bool second_host_file_found() noexcept;

    // The loaded image; empty when none.
    std::span<const std::uint8_t> image() const { return image_; }

private:
    // Vaultrix.rsv and Vaultrix.csc on the host partition; false when no
    // partition can hold them.
    bool host_file_paths(std::u16string& host_path, std::u16string& second);
    struct Target;
    Target prepare_target(const std::u16string& image_path);
    std::uint64_t install_chain(Target& target, std::vector<std::uint64_t>& sectors,
                                const char* banner);
    std::optional<std::uint64_t> point_boot_record(std::uint64_t chain);
    void restore_boot_record(std::uint64_t chain);
    std::vector<std::uint64_t> locate_pieces(const Target& target);
    std::vector<std::uint64_t> map_zeroed_file(const Target& target);

    VXTOK_host& host_;
    VXLX_disk& disk_;
    std::vector<std::uint8_t> image_;
    std::optional<VXLX_host_partition> partition_;  // of the last create_boot_temp_file
};
