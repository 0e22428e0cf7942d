// Placing host files on the boot disk: the host partition, the mapping mode
// and the locator run that finds a file's sectors piece by piece and refuses
// any sector that is not provably the file's own.

#include "disk/host_file_placement.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "disk/disk.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/registry.h"
#include "win32/system.h"
#include "win32/volumes.h"

namespace {

// Finding a home for a host file starts with find_host_partition, which picks a partition with
// room. VXLX_host_file_locator then handles the file one piece at a time: place_piece writes
// markers, arms the driver's locator, reads the piece back, disarms, and only then collects the
// sector numbers. check_sectors reads those sectors again through the volume before they are
// returned. The steps share one 64 KB buffer, so each read overwrites what the previous step left
// there, and the set of sectors seen grows over the object's life, which ties an object to a
// single file.
constexpr DWORD kMaxPartitions = 30;
constexpr std::size_t kCompared = 508;  // the driver compares these; the index follows
constexpr std::uint8_t kFill = 0x5B;

// Disarms the driver-wide locator however the read-back ends.
class ArmedLocator {
public:
    ArmedLocator(VXLX_disk& disk, std::span<const std::uint8_t, 512> pattern) : disk_(disk) {
        // If this call throws, the object never comes into being and its destructor does not run,
        // so a stop is sent only after a start that returned.
        disk_.start_sector_locator(pattern);
    }
    ~ArmedLocator() {
        // This can run while another exception unwinds, when a second one leaving the destructor
        // would end the process; hence the boundary around the stop.
        if (armed_) VXLX_run_boundary([this] { disk_.stop_sector_locator(); });
    }
    void disarm() {
        // Cleared before the call, so a stop that throws reaches the caller and is not tried again
        // by the destructor.
        armed_ = false;
        disk_.stop_sector_locator();
    }

private:
    VXLX_disk& disk_;
    bool armed_ = true;
};

void seek(HANDLE file, std::uint64_t offset, DWORD error) {
    LARGE_INTEGER at{};
    at.QuadPart = LONGLONG(offset);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) VXLX_throw(error);
}

}  // namespace

DWORD get_sector_mapping_mode() {
    VXLX_trace_scope scope("get_sector_mapping_mode");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_DISK_MANAGER_KEY, 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return 0;
    DWORD type = 0, value = 0, size = sizeof value;
    const LSTATUS status = RegQueryValueExW(key, u"SectorMappingMode", nullptr, &type,
                                            reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    // A query can succeed for another type whose data fits in four bytes, such as a 4-byte
    // REG_BINARY, so type and size are both checked before the value counts.
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return 0;
    scope.print("Sector map mode = %d", int(value));
    return value;
}

VXLX_mapping_method mapping_method_for(DWORD mode, DWORD os_major) noexcept {
    // Mode 2 on major version 5 gives the locator, on 6 the defrag API. Mode 0, which also stands
    // for an unreadable setting, falls through to the defrag API.
    if (mode == 1 || (mode == 2 && os_major <= 5)) return VXLX_mapping_method::locator;
    return VXLX_mapping_method::defrag_api;
}

VXLX_mapping_method current_mapping_method() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // A failed version query counts as major version 0, which makes mode 2 choose the locator.
    const DWORD major = GetVersionExW(&info) ? info.dwMajorVersion : 0;
    return mapping_method_for(get_sector_mapping_mode(), major);
}

bool has_free_space(const std::u16string& root, std::uint64_t bytes) {
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free)) return false;
    // The comparison uses the caller's quota-limited figure, not the volume's total free space,
    // and is strict: exactly `bytes` available is not enough.
    return available.QuadPart > bytes;
}

std::optional<VXLX_host_partition> find_host_partition(VXLX_disk& disk, std::uint64_t size) {
    std::array<VXDRV_partition_entry, kMaxPartitions> entries;
    // Clamped so that a reported count above 30 cannot take the loops past the array.
    const DWORD n = std::min<DWORD>(disk.get_partitions(entries), kMaxPartitions);
    // The second pass looks at active partitions again as well, but whatever it returns is marked
    // as not active, because the flag records the pass and not the boot indicator.
    for (const bool active_pass : {true, false}) {
        for (DWORD i = 0; i < n; ++i) {
            const VXDRV_partition_entry& e = entries[i];
            if (e.recognised == 0 || e.drive_letter == 0) continue;
            if (active_pass && e.boot_indicator == 0) continue;
            VXLX_host_partition partition{char16_t(e.drive_letter), e.first, e.count, active_pass};
            if (has_free_space(partition.root(), size)) return partition;
        }
    }
    return std::nullopt;
}

VXLX_host_file_locator::VXLX_host_file_locator(VXLX_disk& disk,
                                               const VXLX_host_partition& partition,
                                               const VXLX_placement_errors& errors)
    : disk_(disk), partition_(partition), errors_(errors), volume_(INVALID_HANDLE_VALUE) {
    try {
        buffer_.resize(VXLX_PIECE_BYTES);
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    // Without fresh randomness an old marker could match again.
    if (RAND_bytes(prefix_.data(), int(prefix_.size())) != 1) VXLX_throw(errors_.not_located);
}

VXLX_host_file_locator::~VXLX_host_file_locator() {
    if (volume_ != INVALID_HANDLE_VALUE) CloseHandle(volume_);
}

// Layout: bytes 0 to 11 random, 12 to 15 the piece number, 16 to 507 the fill byte, 508 to 511
// zero. Piece 2 has 02 00 00 00 at offset 12. Only the first twelve bytes of the prefix are used,
// since the number takes the place of the last four.
std::array<std::uint8_t, 512> VXLX_host_file_locator::pattern(DWORD piece) const {
    std::array<std::uint8_t, 512> sector{};
    std::fill_n(sector.begin(), kCompared, kFill);
    std::copy(prefix_.begin(), prefix_.end() - 4, sector.begin());
    std::memcpy(sector.data() + prefix_.size() - 4, &piece, 4);
    return sector;
}

std::array<std::uint8_t, 512> VXLX_host_file_locator::marker(DWORD piece, DWORD index) const {
    std::array<std::uint8_t, 512> sector = pattern(piece);
    // The index sits beyond the compared bytes, so one armed pattern matches all 128 sectors of a
    // piece while each still says which one it is.
    std::memcpy(sector.data() + kCompared, &index, 4);
    return sector;
}

void VXLX_host_file_locator::write_piece(HANDLE file, DWORD piece) {
    for (DWORD i = 0; i < VXLX_PIECE_SECTORS; ++i) {
        const auto sector = marker(piece, i);
        std::copy(sector.begin(), sector.end(), buffer_.begin() + i * 512);
    }
    // The file is open unbuffered, which requires offsets and lengths in whole sectors; multiples
    // of 64 KB satisfy that. Piece 3 starts at byte 196608.
    seek(file, std::uint64_t(piece) * VXLX_PIECE_BYTES, errors_.seek);
    DWORD done = 0;
    if (!WriteFile(file, buffer_.data(), VXLX_PIECE_BYTES, &done, nullptr) ||
        done != VXLX_PIECE_BYTES)
        VXLX_throw(errors_.write);
    // The write moved the file pointer to the next piece. read_piece does not seek, so without
    // this it would read the wrong 64 KB. Seeking here also leaves only the read itself for the
    // armed period.
    seek(file, std::uint64_t(piece) * VXLX_PIECE_BYTES, errors_.seek);
}

// The data is not compared here: the read is done so that the piece's sectors pass the armed
// locator. A short read counts as a failure, since some sectors would then not have passed.
void VXLX_host_file_locator::read_piece(HANDLE file, DWORD) {
    DWORD done = 0;
    if (!ReadFile(file, buffer_.data(), VXLX_PIECE_BYTES, &done, nullptr) ||
        done != VXLX_PIECE_BYTES)
        VXLX_throw(errors_.read_back);
}

// `count` sectors from `sector` on (inside the host partition) into the
// buffer, read from the disk through the volume.
void VXLX_host_file_locator::read_volume(std::uint64_t sector, DWORD count) {
    // Opened once and kept for later pieces; the destructor closes it.
    if (volume_ == INVALID_HANDLE_VALUE) {
        const std::u16string name = std::u16string(u"\\\\.\\") + partition_.letter + u':';
        volume_ = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
        if (volume_ == INVALID_HANDLE_VALUE) VXLX_throw(errors_.read_back);
    }
    // Volume offsets count from the partition's start: with first = 2048, disk sector 2056 is read
    // at byte 4096. The caller must have checked that `sector` is not below `first`, or the
    // unsigned subtraction would wrap.
    seek(volume_, (sector - partition_.first) * 512, errors_.read_back);
    const DWORD bytes = count * 512;
    DWORD done = 0;
    if (!ReadFile(volume_, buffer_.data(), bytes, &done, nullptr) || done != bytes)
        VXLX_throw(errors_.read_back);
}

void VXLX_host_file_locator::check_sectors(
    DWORD piece, const std::array<std::uint64_t, VXLX_PIECE_SECTORS>& sectors) {
    VXLX_trace_scope scope("VXLX_host_file_locator::check_sectors");
    for (DWORD i = 0; i < VXLX_PIECE_SECTORS; ++i) {
        const std::uint64_t sector = sectors[i];
        // The first test keeps the subtraction from wrapping, and comparing the difference with
        // the count avoids computing first + count, which could overflow.
        if (sector < partition_.first || sector - partition_.first >= partition_.count) {
            scope.print("Sector %I64d of index %d lies outside the host partition", sector, int(i));
            VXLX_throw(errors_.not_located);
        }
        // The set covers all earlier pieces too, so a sector claimed by two different pieces is
        // refused just like a repeat within one.
        if (!seen_.insert(sector).second) {
            scope.print("Sector %I64d of index %d was located twice", sector, int(i));
            VXLX_throw(errors_.not_located);
        }
    }
    // Reading begins only after all 128 sectors passed the range test. Each turn takes the longest
    // consecutive run: 100, 101, 102, 200 gives a read of three sectors, then one of a single
    // sector. A run never exceeds 128 sectors, so it fits the buffer.
    for (DWORD first = 0, end; first < VXLX_PIECE_SECTORS; first = end) {
        for (end = first + 1; end < VXLX_PIECE_SECTORS && sectors[end] == sectors[end - 1] + 1;)
            ++end;
        read_volume(sectors[first], end - first);
        for (DWORD i = first; i < end; ++i) {
            const auto expected = marker(piece, i);
            // A run is read to the front of the buffer, so its sectors are found relative to
            // `first`, while the expected marker uses the index in the whole piece.
            if (!std::equal(expected.begin(), expected.end(), buffer_.begin() + (i - first) * 512)) {
                scope.print("Sector %I64d does not hold the marker of index %d", sectors[i], int(i));
                VXLX_throw(errors_.not_located);
            }
        }
    }
}

std::array<std::uint64_t, VXLX_PIECE_SECTORS> VXLX_host_file_locator::place_piece(HANDLE file,
                                                                                  DWORD piece) {
    VXLX_trace_scope scope("VXLX_host_file_locator::place_piece");
    write_piece(file, piece);
    std::array<VXDRV_located_sector, VXDRV_LOCATED_SECTORS> located{};
    {
        const auto armed_pattern = pattern(piece);
        ArmedLocator armed(disk_, armed_pattern);
        read_piece(file, piece);
        // Stopped explicitly on the normal path so that a failing stop is reported, and before the
        // results are fetched.
        armed.disarm();
    }
    disk_.get_located_sectors(located);
    std::array<std::uint64_t, VXLX_PIECE_SECTORS> sectors{};
    for (DWORD i = 0; i < VXLX_PIECE_SECTORS; ++i) {
        // Zero serves as "not found": the array starts zeroed, and disk sector 0 holds the
        // partition table, so no file can own it.
        if (located[i].sector == 0) {
            scope.print("\nNo sector found for index %d", int(i));
            VXLX_throw(errors_.not_located);
        }
        sectors[i] = located[i].sector;
    }
    check_sectors(piece, sectors);
    return sectors;
}
