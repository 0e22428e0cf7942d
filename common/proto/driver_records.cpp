// Little-endian codecs of the driver's command records. Every field is placed
// by its named offset; reserved and carried bytes travel unchanged.

#include "vaultrix/driver_records.h"

#include "vaultrix/driver_protocol.h"
#include "vaultrix/le_bytes.h"

#include <algorithm>

namespace vxproto {
namespace {

// The caller names only the offset. The size is deduced from the array, so the record's own member
// decides how many bytes are copied.
template <std::size_t Offset, std::size_t Size, std::size_t N>
void put_bytes(VXDRV_bytes<N> out, const std::array<std::uint8_t, Size>& bytes) {
    std::ranges::copy(bytes, le_field<Offset, Size>(out).begin());
}

// The mirror of put_bytes: the target array sets the size, and the whole array is overwritten.
template <std::size_t Offset, std::size_t Size, std::size_t N>
void get_bytes(VXDRV_const_bytes<N> in, std::array<std::uint8_t, Size>& bytes) {
    std::ranges::copy(le_field<Offset, Size>(in), bytes.begin());
}

}  // namespace

// Encode and decode use the same offset names, so moving a field in the layout moves it on both
// sides. A new field has to be added to both functions, or it is lost on the way.
void encode(const VXDRV_request_header& r, VXDRV_bytes<VXDRV_request_header::size> out) noexcept {
    namespace at = VXDRV_layout::header;
    le_put<std::uint32_t, at::header_size>(out, r.header_size);
    le_put<std::uint32_t, at::command>(out, r.command);
    le_put<std::uint32_t, at::status>(out, r.status);
    put_bytes<at::reserved>(out, r.reserved);
}

void decode(VXDRV_const_bytes<VXDRV_request_header::size> in, VXDRV_request_header& r) noexcept {
    namespace at = VXDRV_layout::header;
    // The size is taken as it stands and not compared with the record's own size; a caller that
    // depends on it has to compare it.
    r.header_size = le_get<std::uint32_t, at::header_size>(in);
    r.command = le_get<std::uint32_t, at::command>(in);
    r.status = le_get<std::uint32_t, at::status>(in);
    // The reserved bytes are kept so that a header which is decoded and encoded again carries the
    // same ones.
    get_bytes<at::reserved>(in, r.reserved);
}

void encode(const VXDRV_disk_info& r, VXDRV_bytes<VXDRV_disk_info::size> out) noexcept {
    namespace at = VXDRV_disk_info_at;
    // The leading and trailing bytes are copied as blocks without being interpreted. Decoding a
    // record, changing one named field and encoding it again therefore keeps them.
    put_bytes<at::leading>(out, r.leading);
    le_put<std::uint32_t, at::alg_id>(out, r.alg_id);
    le_put<std::uint32_t, at::db_id>(out, r.db_id);
    le_put<std::uint32_t, at::machine_id>(out, r.machine_id);
    le_put<std::uint64_t, at::vxfs_map_sector>(out, r.vxfs_map_sector);
    // The count has 16 bits on the wire while the sector before it has 64. The explicit type fixes
    // the width, whatever the member is declared as.
    le_put<std::uint16_t, at::vxfs_map_count>(out, r.vxfs_map_count);
    le_put<std::uint64_t, at::key_check>(out, r.key_check);
    put_bytes<at::trailing>(out, r.trailing);
}

// Overwrites each member that encode writes, so a record object can be reused without clearing it
// first.
void decode(VXDRV_const_bytes<VXDRV_disk_info::size> in, VXDRV_disk_info& r) noexcept {
    namespace at = VXDRV_disk_info_at;
    get_bytes<at::leading>(in, r.leading);
    r.alg_id = le_get<std::uint32_t, at::alg_id>(in);
    r.db_id = le_get<std::uint32_t, at::db_id>(in);
    r.machine_id = le_get<std::uint32_t, at::machine_id>(in);
    r.vxfs_map_sector = le_get<std::uint64_t, at::vxfs_map_sector>(in);
    r.vxfs_map_count = le_get<std::uint16_t, at::vxfs_map_count>(in);
    r.key_check = le_get<std::uint64_t, at::key_check>(in);
    get_bytes<at::trailing>(in, r.trailing);
}

// Also serves as the element codec of VXDRV_disk_state, so a change to this layout changes that
// record as well.
void encode(const VXDRV_sector_run& r, VXDRV_bytes<VXDRV_sector_run::size> out) noexcept {
    le_put<std::uint64_t, VXDRV_sector_run_at::first>(out, r.first);
    le_put<std::uint32_t, VXDRV_sector_run_at::count>(out, r.count);
}

void decode(VXDRV_const_bytes<VXDRV_sector_run::size> in, VXDRV_sector_run& r) noexcept {
    r.first = le_get<std::uint64_t, VXDRV_sector_run_at::first>(in);
    r.count = le_get<std::uint32_t, VXDRV_sector_run_at::count>(in);
}

void encode(const VXDRV_disk_state& r, VXDRV_bytes<VXDRV_disk_state::size> out) noexcept {
    // The count is written as given, even if it is larger than the number of slots; run_count is
    // where it gets limited.
    le_put<std::uint32_t, VXDRV_disk_state_at::count>(out, r.count);
    // Goes through each slot, not just the first count ones, so the unused slots carry the values
    // in r and not whatever the buffer held before.
    for (std::size_t i = 0; i < r.runs.size(); ++i) {
        // Slot i starts i * size bytes after the first run, so slot 2 lies two run sizes in. first
        // turns the run-time slice into the fixed-size one the run codec takes.
        auto slot = out.subspan(VXDRV_disk_state_at::runs + i * VXDRV_sector_run::size)
                        .first<VXDRV_sector_run::size>();
        encode(r.runs[i], slot);
    }
}

void decode(VXDRV_const_bytes<VXDRV_disk_state::size> in, VXDRV_disk_state& r) noexcept {
    // The count comes from the bytes unchecked and may exceed the slots. Code that loops over the
    // runs should take its limit from run_count.
    r.count = le_get<std::uint32_t, VXDRV_disk_state_at::count>(in);
    // The loop is bounded by the array and not by the decoded count, so a large count cannot lead
    // it past the buffer.
    for (std::size_t i = 0; i < r.runs.size(); ++i) {
        auto slot = in.subspan(VXDRV_disk_state_at::runs + i * VXDRV_sector_run::size)
                        .first<VXDRV_sector_run::size>();
        decode(slot, r.runs[i]);
    }
}

void encode(const VXDRV_partition_entry& r, VXDRV_bytes<VXDRV_partition_entry::size> out) noexcept {
    namespace at = VXDRV_partition_entry_at;
    le_put<std::uint32_t, at::number>(out, r.number);
    le_put<std::uint32_t, at::type>(out, r.type);
    le_put<std::uint32_t, at::boot_indicator>(out, r.boot_indicator);
    le_put<std::uint32_t, at::recognised>(out, r.recognised);
    // A one-byte field followed by 64-bit ones: the named offsets place them, so the padding the
    // compiler gives the struct has no effect on the record.
    le_put<std::uint8_t, at::drive_letter>(out, r.drive_letter);
    le_put<std::uint64_t, at::first>(out, r.first);
    le_put<std::uint64_t, at::count>(out, r.count);
    le_put<std::uint8_t, at::bus>(out, r.bus);
    put_bytes<at::reserved>(out, r.reserved);
}

void decode(VXDRV_const_bytes<VXDRV_partition_entry::size> in, VXDRV_partition_entry& r) noexcept {
    namespace at = VXDRV_partition_entry_at;
    r.number = le_get<std::uint32_t, at::number>(in);
    r.type = le_get<std::uint32_t, at::type>(in);
    r.boot_indicator = le_get<std::uint32_t, at::boot_indicator>(in);
    // Kept as the full 32-bit number and not reduced to true or false, so encoding it again gives
    // the same value.
    r.recognised = le_get<std::uint32_t, at::recognised>(in);
    r.drive_letter = le_get<std::uint8_t, at::drive_letter>(in);
    r.first = le_get<std::uint64_t, at::first>(in);
    r.count = le_get<std::uint64_t, at::count>(in);
    r.bus = le_get<std::uint8_t, at::bus>(in);
    get_bytes<at::reserved>(in, r.reserved);
}

void encode(const VXDRV_vxfs_map_entry& r, VXDRV_bytes<VXDRV_vxfs_map_entry::size> out) noexcept {
    namespace at = VXDRV_vxfs_map_entry_at;
    // The image sector has 32 bits and the disk sector 64, so the two are not interchangeable when
    // an entry is filled in.
    le_put<std::uint32_t, at::image_sector>(out, r.image_sector);
    le_put<std::uint64_t, at::disk_sector>(out, r.disk_sector);
    le_put<std::uint32_t, at::count>(out, r.count);
}

void decode(VXDRV_const_bytes<VXDRV_vxfs_map_entry::size> in, VXDRV_vxfs_map_entry& r) noexcept {
    namespace at = VXDRV_vxfs_map_entry_at;
    r.image_sector = le_get<std::uint32_t, at::image_sector>(in);
    r.disk_sector = le_get<std::uint64_t, at::disk_sector>(in);
    r.count = le_get<std::uint32_t, at::count>(in);
}

void encode(const VXDRV_located_sector& r, VXDRV_bytes<VXDRV_located_sector::size> out) noexcept {
    // The disk number travels with the sector, as a sector number alone does not tell which disk
    // it belongs to.
    le_put<std::uint32_t, VXDRV_located_sector_at::disk>(out, r.disk);
    le_put<std::uint64_t, VXDRV_located_sector_at::sector>(out, r.sector);
}

void decode(VXDRV_const_bytes<VXDRV_located_sector::size> in, VXDRV_located_sector& r) noexcept {
    r.disk = le_get<std::uint32_t, VXDRV_located_sector_at::disk>(in);
    r.sector = le_get<std::uint64_t, VXDRV_located_sector_at::sector>(in);
}

void encode(const VXDRV_crypt_slot_record& r,
            VXDRV_bytes<VXDRV_crypt_slot_record::size> out) noexcept {
    // The record is one block from offset 0. Its meaning depends on the slot and is left to
    // crypt_progress and crypt_drive_states.
    put_bytes<0>(out, r.bytes);
}

void decode(VXDRV_const_bytes<VXDRV_crypt_slot_record::size> in,
            VXDRV_crypt_slot_record& r) noexcept {
    get_bytes<0>(in, r.bytes);
}

void encode(const VXDRV_dump_callbacks& r, VXDRV_bytes<VXDRV_dump_callbacks::size> out) noexcept {
    namespace at = VXDRV_dump_callbacks_at;
    le_put<std::uint16_t, at::block_size>(out, r.block_size);
    le_put<std::uint32_t, at::disk>(out, r.disk);
    // The three callbacks and their context are carried as plain 32-bit numbers; nothing here
    // calls them or turns them into pointers.
    le_put<std::uint32_t, at::start>(out, r.start);
    le_put<std::uint32_t, at::write>(out, r.write);
    le_put<std::uint32_t, at::finish>(out, r.finish);
    le_put<std::uint32_t, at::context>(out, r.context);
    put_bytes<at::reserved>(out, r.reserved);
}

void decode(VXDRV_const_bytes<VXDRV_dump_callbacks::size> in, VXDRV_dump_callbacks& r) noexcept {
    namespace at = VXDRV_dump_callbacks_at;
    // The block size is read as 16 bits, unlike the 32-bit fields after it, so larger values
    // cannot be carried.
    r.block_size = le_get<std::uint16_t, at::block_size>(in);
    r.disk = le_get<std::uint32_t, at::disk>(in);
    r.start = le_get<std::uint32_t, at::start>(in);
    r.write = le_get<std::uint32_t, at::write>(in);
    r.finish = le_get<std::uint32_t, at::finish>(in);
    r.context = le_get<std::uint32_t, at::context>(in);
    get_bytes<at::reserved>(in, r.reserved);
}

void encode(const VXDRV_partition_request& r,
            VXDRV_bytes<VXDRV_partition_request::size> out) noexcept {
    namespace at = VXDRV_partition_request_at;
    le_put<std::uint32_t, at::subcommand>(out, r.subcommand);
    // This status belongs to the partition request itself and is a separate field from the one in
    // VXDRV_request_header.
    le_put<std::uint32_t, at::status>(out, r.status);
    put_bytes<at::reserved>(out, r.reserved);
    le_put<std::uint32_t, at::disk>(out, r.disk);
    le_put<std::uint32_t, at::partition>(out, r.partition);
    le_put<std::uint8_t, at::result>(out, r.result);
}

void decode(VXDRV_const_bytes<VXDRV_partition_request::size> in,
            VXDRV_partition_request& r) noexcept {
    namespace at = VXDRV_partition_request_at;
    r.subcommand = le_get<std::uint32_t, at::subcommand>(in);
    r.status = le_get<std::uint32_t, at::status>(in);
    get_bytes<at::reserved>(in, r.reserved);
    r.disk = le_get<std::uint32_t, at::disk>(in);
    r.partition = le_get<std::uint32_t, at::partition>(in);
    // The result is a single byte and is handed over as read, next to the status and not merged
    // with it.
    r.result = le_get<std::uint8_t, at::result>(in);
}

std::uint32_t run_count(const VXDRV_disk_state& state) noexcept {
    // Limits the stored count to the slots that exist: a count of max_runs + 5 gives max_runs,
    // while a smaller one, 0 included, is returned unchanged. The state itself is not altered, so
    // encoding it still writes the original count.
    return std::min<std::uint32_t>(state.count, VXDRV_disk_state::max_runs);
}

}  // namespace vxproto
