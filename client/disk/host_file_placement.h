#pragma once
// What the VXFS host file and the boot image host file share: the partition
// of the boot disk that takes a host file, how its sectors are found (the
// driver's sector locator over marker pieces, or the file system's
// retrieval pointers) and the checks that keep another file's sectors out of
// what is found. Callers pass their own error codes; nothing here is tied to
// one host file.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "win32/types.h"

class VXLX_disk;

// A host file is written in pieces of 64 KB, 128 sectors each.
inline constexpr DWORD VXLX_PIECE_SECTORS = 128;
inline constexpr DWORD VXLX_PIECE_BYTES = VXLX_PIECE_SECTORS * 512;

// The registry key (under HKLM) holding SectorMappingMode.
inline constexpr char16_t VXLX_DISK_MANAGER_KEY[] =
    u"Software\\Vaultrix International\\Vaultrix\\DiskManager";

// REG_DWORD SectorMappingMode, 0 when absent or of another type; traces
// "Sector map mode = %d" when read.
DWORD get_sector_mapping_mode();

enum class VXLX_mapping_method { locator, defrag_api };

// Mode 1: the locator; mode 2: the locator up to Windows major version 5,
// the defrag API later; any other mode: the defrag API.
VXLX_mapping_method mapping_method_for(DWORD mode, DWORD os_major) noexcept;
// The same with the registry's mode and the running Windows version.
VXLX_mapping_method current_mapping_method();

// The free bytes available to the caller on `root` ("X:\") exceed `bytes`;
// false when the root cannot be asked.
bool has_free_space(const std::u16string& root, std::uint64_t bytes);

// The partition a host file goes on.
struct VXLX_host_partition {
    char16_t letter = 0;
    std::uint64_t first = 0;  // disk sectors [first, first + count)
    std::uint64_t count = 0;
    bool active = false;      // found in the first pass (active and recognised)
    std::u16string root() const { return {letter, u':', u'\\'}; }
};

// Among the disk's partitions (at most 30), first the active and recognised
// ones, then every recognised one, the first with a letter whose root has
// more free space than `size` bytes. None: nullopt. Driver failures are
// thrown as VXLX_error.
std::optional<VXLX_host_partition> find_host_partition(VXLX_disk& disk, std::uint64_t size);

// The codes one host file's placement fails with.
struct VXLX_placement_errors {
    DWORD read_back;    // reading a piece back failed
    DWORD write;        // writing a piece failed
    DWORD seek;         // seeking in the file failed
    DWORD not_located;  // a marker not located, or a located sector refused
};

// Places the pieces of one host file with the sector locator. Each object is
// one run: it draws a random 16-byte prefix that replaces the first 16 of
// the 0x5B bytes of every marker and of the pattern, with the piece number
// in its last four bytes, so markers left on the disk by earlier runs or
// other pieces (a stale host file, freed clusters) never match. After a
// piece is located each of its sectors must lie inside the host partition,
// not have been located before in this run, and hold the marker of its index
// when read again from the disk through the host partition's volume (as the
// file system sees it: a sector the driver keeps encrypted reads decrypted);
// a run of consecutive sectors is one read. Otherwise `not_located` is
// thrown; a read that fails throws `read_back`.
// One object serves one thread; the locator is driver-wide, so callers hold
// the disk manager's mutex while a run is armed.
class VXLX_host_file_locator {
public:
    // `disk` is borrowed. A buffer that cannot be had: 0xE0000001; no random
    // prefix to be had: `not_located`.
    VXLX_host_file_locator(VXLX_disk& disk, const VXLX_host_partition& partition,
                           const VXLX_placement_errors& errors);
    ~VXLX_host_file_locator();
    VXLX_host_file_locator(const VXLX_host_file_locator&) = delete;
    VXLX_host_file_locator& operator=(const VXLX_host_file_locator&) = delete;

    // Seeks `file` (open for reading and writing, unbuffered) to
    // piece × 64 KB, writes the piece's markers, seeks back, arms the
    // locator with the piece's pattern, reads the piece back, disarms (also
    // when something failed) and returns the 128 sectors in index order.
    // An index not located traces "No sector found for index %d".
    std::array<std::uint64_t, VXLX_PIECE_SECTORS> place_piece(HANDLE file, DWORD piece);

    // The marker sector of `index` and the pattern of `piece` in this run.
    std::array<std::uint8_t, 512> marker(DWORD piece, DWORD index) const;
    std::array<std::uint8_t, 512> pattern(DWORD piece) const;

private:
    void write_piece(HANDLE file, DWORD piece);
    void read_piece(HANDLE file, DWORD piece);
    void check_sectors(DWORD piece, const std::array<std::uint64_t, VXLX_PIECE_SECTORS>& sectors);
    void read_volume(std::uint64_t sector, DWORD count);

    VXLX_disk& disk_;
    VXLX_host_partition partition_;
    VXLX_placement_errors errors_;
    std::array<std::uint8_t, 16> prefix_{};
    std::vector<std::uint8_t> buffer_;
    std::set<std::uint64_t> seen_;
    HANDLE volume_;  // the host partition's volume, opened at the first read-back
};
