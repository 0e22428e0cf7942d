// Adapters from the disk's records to the shared chain code: the disk's raw
// lower-device transfer as the chain device, the scratch sector as its
// working sector, and the two records' encodings. Record sectors are written
// through any write cache of the disk: a conversion step relies on each
// record being on the medium before its next write goes down.

#include "disk_chains.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "disk_info.h"
#include "record_lock.h"
#include "utils.h"
#include "vaultrix/chain_records.h"
#include "vaultrix/le_bytes.h"

namespace {

class raw_disk final : public VXLX_chain_device {
public:
    explicit raw_disk(vxdrv_device_extension* disk) : disk_(disk) {}
    std::uint32_t read_sector(std::uint64_t sector, VXLX_chain_sector data) override {
        return vxdrv_sector_io(disk_, 1, sector, 1, data.data());
    }
    std::uint32_t write_sector(std::uint64_t sector, VXLX_const_chain_sector data) override {
        return vxdrv_sector_io(disk_, 0, sector, 1, const_cast<std::uint8_t*>(data.data()),
                               SL_WRITE_THROUGH);
    }

private:
    vxdrv_device_extension* disk_;
};

// The chain code's view of the disk; the caller holds the record mutex, so
// the scratch sector is this call's alone.
struct disk_access {
    explicit disk_access(vxdrv_device_extension* disk)
        : device(disk), access{device, VXLX_chain_sector(disk->scratch_sector, 512)} {
        vxdrv_assert_record_locked(disk);
    }
    raw_disk device;
    VXLX_chain_access access;
};

std::span<const std::uint64_t> list(const ULONG64* sectors, ULONG count) {
    return {sectors, count};
}

}  // namespace

namespace {

constexpr SIZE_T kChecksumBytes = 128;

inline ULONG checksum_step(ULONG sum, UCHAR byte) { return ((sum >> 1) | (sum << 31)) + byte; }

// Four sectors' sums side by side in one vector, two vectors at a time so
// their serial chains overlap in the processor: eight sectors a group.
using sum_vector = ULONG __attribute__((vector_size(16)));
constexpr ULONG kChecksumVectors = 2;
constexpr ULONG kChecksumLanes = 4 * kChecksumVectors;

// Bytes [at, at + 16) of the four sectors from `first`, as four vectors:
// vector k holds 4-byte word k of each sector, lane j that of sector j.
void load_words(const UCHAR* first, SIZE_T at, sum_vector words[4]) {
    sum_vector r[4];
    for (ULONG j = 0; j < 4; ++j) std::memcpy(&r[j], first + SIZE_T{j} * VXDRV_SECTOR_SIZE + at, 16);
    const sum_vector a0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const sum_vector a1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const sum_vector a2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const sum_vector a3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    words[0] = __builtin_shufflevector(a0, a2, 0, 1, 4, 5);
    words[1] = __builtin_shufflevector(a0, a2, 2, 3, 6, 7);
    words[2] = __builtin_shufflevector(a1, a3, 0, 1, 4, 5);
    words[3] = __builtin_shufflevector(a1, a3, 2, 3, 6, 7);
}

// The checksums of `n` sectors, little-endian, 4 bytes each into `out`.
void store_checksums_serial(const UCHAR* sectors, ULONG n, UCHAR* out) {
    ULONG i = 0;
    // The words' bytes are taken low byte first, the sectors' byte order.
    if constexpr (std::endian::native == std::endian::little) {
        for (; n - i >= kChecksumLanes; i += kChecksumLanes) {
            const UCHAR* group = sectors + SIZE_T{i} * VXDRV_SECTOR_SIZE;
            sum_vector sums[kChecksumVectors] = {};
            for (SIZE_T at = 0; at < kChecksumBytes; at += 16) {
                sum_vector words[kChecksumVectors][4];
                for (ULONG v = 0; v < kChecksumVectors; ++v)
                    load_words(group + SIZE_T{4 * v} * VXDRV_SECTOR_SIZE, at, words[v]);
                // Unrolled, so the words and sums stay in registers.
#pragma GCC unroll 4
                for (ULONG k = 0; k < 4; ++k)
#pragma GCC unroll 4
                    for (ULONG shift = 0; shift < 32; shift += 8)
#pragma GCC unroll 2
                        for (ULONG v = 0; v < kChecksumVectors; ++v)
                            sums[v] = ((sums[v] >> 1) | (sums[v] << 31)) +
                                      ((words[v][k] >> shift) & 0xFF);
            }
            for (ULONG v = 0; v < kChecksumVectors; ++v)
                for (ULONG j = 0; j < 4; ++j)
                    vxproto::le_store<std::uint32_t>(out + SIZE_T{i + 4 * v + j} * 4, sums[v][j]);
        }
    }
    for (; i < n; ++i)
        vxproto::le_store<std::uint32_t>(
            out + SIZE_T{i} * 4, vxdrv_sector_checksum(sectors + SIZE_T{i} * VXDRV_SECTOR_SIZE));
}

struct checksum_work {
    const UCHAR* sectors;
    UCHAR* out;
};

ULONG checksum_slice(void* context, ULONG from, ULONG n) {
    const auto* work = static_cast<const checksum_work*>(context);
    store_checksums_serial(work->sectors + SIZE_T{from} * VXDRV_SECTOR_SIZE, n,
                           work->out + SIZE_T{from} * 4);
    return 0;
}

}  // namespace

void vxdrv_pf_checksums(const UCHAR* sectors, ULONG n, UCHAR* out) {
    checksum_work work{sectors, out};
    vxdrv_run_sliced(n, checksum_slice, &work);
}

ULONG vxdrv_sector_checksum(const UCHAR* sector) {
    ULONG sum = 0;
    for (SIZE_T i = 0; i < kChecksumBytes; ++i) sum = checksum_step(sum, sector[i]);
    return sum;
}

ULONG vxdrv_pf_capacity(const vxdrv_device_extension* disk) {
    return disk->power_fail_sector_count * VXDRV_CHECKSUMS_PER_SECTOR;
}

ULONG vxdrv_walk_chain(vxdrv_device_extension* disk, ULONG64 first, UCHAR type,
                       ULONG64* sectors, ULONG* count, ULONG limit) {
    disk_access d(disk);
    if (limit > VXDRV_MAX_INFO_SECTORS) limit = VXDRV_MAX_INFO_SECTORS;
    std::uint32_t stored = 0, total = 0;
    ULONG status = chain_walk(d.access, first, type, {sectors, limit}, stored, total);
    *count = stored;
    return status;
}

ULONG vxdrv_chain_io(vxdrv_device_extension* disk, UCHAR type, ULONG read,
                     const ULONG64* sectors, ULONG count, PVOID data, ULONG length) {
    disk_access d(disk);
    std::span<std::uint8_t> bytes(static_cast<std::uint8_t*>(data), length);
    if (read) return chain_read(d.access, type, list(sectors, count), bytes);
    return chain_write(d.access, type, list(sectors, count), bytes, nullptr,
                       VXLX_chain_end::list_end);
}

ULONG vxdrv_format_chain(vxdrv_device_extension* disk, UCHAR type, const ULONG64* sectors,
                         ULONG count) {
    disk_access d(disk);
    return chain_format(d.access, type, list(sectors, count), nullptr);
}

ULONG vxdrv_write_disk_info(vxdrv_device_extension* disk) {
    vxdrv_assert_record_locked(disk);
    UCHAR record[VXDRV_INFO_RECORD_SIZE];
    vxdrv_lock_disk(disk);
    vxdrv_encode_info_record(disk->info, record);
    vxdrv_unlock_disk(disk);
    return vxdrv_chain_io(disk, CHAIN_DISK_INFO, 0, disk->info_sectors, disk->info_sector_count,
                          record, sizeof record);
}

ULONG vxdrv_pf_save_checksums(vxdrv_device_extension* disk, ULONG n, const UCHAR* sectors) {
    vxdrv_assert_record_locked(disk);
    if (n > vxdrv_pf_capacity(disk)) return VXLX_CHAIN_TOO_LONG;
    if (n == 0)
        return vxdrv_format_chain(disk, CHAIN_POWER_FAIL, disk->power_fail_sectors,
                                  disk->power_fail_sector_count);
    auto* bytes = static_cast<UCHAR*>(vxdrv_alloc(SIZE_T{n} * 4));
    if (!bytes) return VXDRV_STATUS_NO_MEMORY;
    vxdrv_pf_checksums(sectors, n, bytes);
    const ULONG status = vxdrv_pf_write_checksums(disk, n, bytes);
    vxdrv_free(bytes);
    return status;
}

ULONG vxdrv_pf_write_checksums(vxdrv_device_extension* disk, ULONG n, const UCHAR* checksums) {
    vxdrv_assert_record_locked(disk);
    if (n > vxdrv_pf_capacity(disk)) return VXLX_CHAIN_TOO_LONG;
    return vxdrv_chain_io(disk, CHAIN_POWER_FAIL, 0, disk->power_fail_sectors,
                          disk->power_fail_sector_count, const_cast<UCHAR*>(checksums), n * 4);
}

ULONG vxdrv_pf_read_checksums(vxdrv_device_extension* disk, ULONG n, ULONG* checksums) {
    vxdrv_assert_record_locked(disk);
    if (n > vxdrv_pf_capacity(disk)) return VXLX_CHAIN_TOO_LONG;
    if (n == 0) return 0;
    auto* bytes = static_cast<UCHAR*>(vxdrv_alloc(SIZE_T{n} * 4));
    if (!bytes) return VXDRV_STATUS_NO_MEMORY;
    ULONG status = vxdrv_chain_io(disk, CHAIN_POWER_FAIL, 1, disk->power_fail_sectors,
                                  disk->power_fail_sector_count, bytes, n * 4);
    if (status == 0)
        for (ULONG i = 0; i < n; ++i)
            checksums[i] = vxproto::le_load<std::uint32_t>(bytes + SIZE_T{i} * 4);
    vxdrv_free(bytes);
    return status;
}
