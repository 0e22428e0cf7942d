#pragma once
// Chained-sector records: a block of data of any length kept in a list of
// 512-byte sectors that need not be adjacent, each holding 480 data bytes and
// a 32-byte trailer that links it to its neighbours. A record is found from
// its first sector alone, so the pre-boot code and the driver can read it
// before any file system exists. One implementation serves the driver (types 1
// and 2, over its raw lower-device I/O) and the library (types 3 and 4, over
// the driver's sector command). Nothing here throws; failures are status codes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t VXLX_CHAIN_SECTOR_SIZE = 512;
inline constexpr std::size_t VXLX_CHAIN_DATA_SIZE = 480;

enum VXLX_chain_type : std::uint8_t {
    CHAIN_DISK_INFO = 1,   // the driver's per-disk information record
    CHAIN_POWER_FAIL = 2,  // the driver's power-fail checksums
    CHAIN_VXFS_MAP = 3,    // the VXFS sector map
    CHAIN_BOOT_IMAGE = 4,  // the boot code image
};

// The 32 bytes at 480 of every chained sector; packed, so the index and the
// sector numbers sit at odd offsets.
struct VXLX_chain_trailer {
    static constexpr std::size_t size = 32;
    static constexpr std::size_t offset = VXLX_CHAIN_DATA_SIZE;
    std::array<std::uint8_t, 4> magic{'V', 'X', 'f', 's'};
    std::uint8_t type = 0;
    std::uint32_t index = 0;      // place in the chain, from 0
    std::uint8_t display = ' ';   // what the pre-boot loader prints for it
    std::uint16_t length = 0;     // data bytes in this sector, 0 to 480
    std::uint64_t previous = 0;   // 0 for the first sector
    std::uint64_t next = 0;       // 0 for the last sector
    std::uint32_t checksum = 0;   // makes the sector's sum 0
};
namespace VXLX_chain_trailer_at {
inline constexpr std::size_t magic = 0, type = 4, index = 5, display = 9, length = 10,
                             previous = 12, next = 20, checksum = 28;
static_assert(type == magic + 4 && index == type + 1 && display == index + 4 &&
              length == display + 1 && previous == length + 2 && next == previous + 8 &&
              checksum == next + 8 && checksum + 4 == VXLX_chain_trailer::size);
static_assert(VXLX_chain_trailer::offset + VXLX_chain_trailer::size == VXLX_CHAIN_SECTOR_SIZE);
}  // namespace VXLX_chain_trailer_at

// Status codes of the chain checks and transfers.
inline constexpr std::uint32_t VXLX_CHAIN_OK = 0;
inline constexpr std::uint32_t VXLX_CHAIN_TOO_LONG = 0xE002000B;   // data exceeds the sectors
inline constexpr std::uint32_t VXLX_CHAIN_BAD_MAGIC = 0xE002000E;  // also a bad length or room
inline constexpr std::uint32_t VXLX_CHAIN_BAD_TYPE = 0xE002000F;
inline constexpr std::uint32_t VXLX_CHAIN_BAD_INDEX = 0xE0020010;
inline constexpr std::uint32_t VXLX_CHAIN_BAD_CHECKSUM = 0xE0020011;

using VXLX_chain_sector = std::span<std::uint8_t, VXLX_CHAIN_SECTOR_SIZE>;
using VXLX_const_chain_sector = std::span<const std::uint8_t, VXLX_CHAIN_SECTOR_SIZE>;

// One sector of one disk at a time. Implementations return 0 or a status
// code and must not throw: the chain code is built without exceptions, so an
// adapter over a throwing interface catches and returns the code.
class VXLX_chain_device {
public:
    virtual std::uint32_t read_sector(std::uint64_t sector, VXLX_chain_sector data) = 0;
    virtual std::uint32_t write_sector(std::uint64_t sector, VXLX_const_chain_sector data) = 0;

protected:
    ~VXLX_chain_device() = default;
};

// The device and the 512-byte scratch sector every transfer works in. Both
// are borrowed; one scratch sector must not serve two transfers at once.
struct VXLX_chain_access {
    VXLX_chain_device& device;
    VXLX_chain_sector scratch;
};

// Where a write puts the end marker (next = 0). `data_end`: on the sector
// holding the last data byte, touching no listed sector after it (an empty
// write touches nothing). `list_end`: every listed sector is written, those
// after the data with length 0, and the last listed sector ends the chain.
enum class VXLX_chain_end : std::uint8_t { data_end, list_end };

namespace vxproto {
void encode(const VXLX_chain_trailer& trailer,
            std::span<std::uint8_t, VXLX_chain_trailer::size> out) noexcept;
void decode(std::span<const std::uint8_t, VXLX_chain_trailer::size> in,
            VXLX_chain_trailer& trailer) noexcept;
}  // namespace vxproto

// Rotate-right-by-one-and-add over the sector's 128 little-endian words; a
// sealed sector sums to 0.
std::uint32_t chain_checksum(VXLX_const_chain_sector sector) noexcept;

// Writes the trailer into the sector and seals it (the checksum word makes
// the sum 0). The data bytes are left as they are.
void chain_set_trailer(VXLX_chain_sector sector, std::uint8_t type, std::uint32_t index,
                       std::uint8_t display, std::uint16_t length, std::uint64_t previous,
                       std::uint64_t next) noexcept;

// 0, or the first failing check in this order: magic, type, index, checksum,
// and a data length above 480 (VXLX_CHAIN_BAD_MAGIC: such a sector would make
// readers copy or count past its data).
std::uint32_t chain_verify_sector(VXLX_const_chain_sector sector, std::uint8_t type,
                                  std::uint32_t index) noexcept;

// The character the loader prints for sector n: the text's n-th character
// while there is one, then the cycle "-", BS, "\", BS, "|", BS, "/", BS.
// A null text gives a blank for every sector.
std::uint8_t chain_display_char(const char* text, std::uint32_t n) noexcept;

// Writes `data` as a record of `type` over the listed sectors. Data longer
// than the sectors hold fails with VXLX_CHAIN_TOO_LONG before anything is
// written. A failure midway leaves the sectors written so far.
std::uint32_t chain_write(const VXLX_chain_access& access, std::uint8_t type,
                          std::span<const std::uint64_t> sectors,
                          std::span<const std::uint8_t> data, const char* display_text,
                          VXLX_chain_end end) noexcept;

// Reads data.size() bytes of the record over the listed sectors, checking
// every sector read.
std::uint32_t chain_read(const VXLX_chain_access& access, std::uint8_t type,
                         std::span<const std::uint64_t> sectors,
                         std::span<std::uint8_t> data) noexcept;

// The combined form: `read` non-zero reads into `data`, 0 writes it (the end
// marker after the data). A length of 0 transfers nothing.
std::uint32_t chain_transfer(const VXLX_chain_access& access, std::uint8_t type, int read,
                             std::span<const std::uint64_t> sectors, std::span<std::uint8_t> data,
                             const char* display_text) noexcept;

// Reads data.size() bytes from byte `offset` of the record.
std::uint32_t chain_read_part(const VXLX_chain_access& access, std::uint8_t type,
                              std::span<const std::uint64_t> sectors,
                              std::span<std::uint8_t> data, std::uint64_t offset) noexcept;

// Follows the chain from `first` and stores its sectors in `sectors`, whose
// size is the room. `count` is the number stored and `total` the sum of their
// data lengths, also on failure. A chain longer than the room fails with
// VXLX_CHAIN_BAD_MAGIC once the room is full.
std::uint32_t chain_walk(const VXLX_chain_access& access, std::uint64_t first,
                         std::uint8_t type, std::span<std::uint64_t> sectors,
                         std::uint32_t& count, std::uint32_t& total) noexcept;

// Writes an empty record (every data length 0) over all listed sectors.
std::uint32_t chain_format(const VXLX_chain_access& access, std::uint8_t type,
                           std::span<const std::uint64_t> sectors,
                           const char* display_text) noexcept;
