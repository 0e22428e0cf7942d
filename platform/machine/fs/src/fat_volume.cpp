// The FAT engine: FAT entries and chains, directories with long names, file
// data and FSInfo, written to the volume at every call.

#include "machine/fat_volume.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <ctime>

#include "vxlx/secure.h"

namespace machine {
namespace {

// Turns file and folder calls into whole-sector reads and writes through io_. A call that changes
// the FAT opens an Op, edits the sectors held in its Request through fat_get and fat_set, and ends
// in Op::done, where commit writes them and then FSInfo. Folder calls load a DirImage, read or
// change its slots and write back the sectors concerned. free_count_, next_free_ and fsinfo_dirty_
// belong to the volume, not to a request. A closing Op drops unwritten FAT changes, so a call must
// commit before it enters another that opens an Op.
constexpr std::uint32_t entry_bytes = 32;
constexpr std::uint32_t slots_per_sector = fat_sector_bytes / entry_bytes;
constexpr std::uint32_t max_transfer = 1u << 20;  // one request to the volume below
constexpr std::uint32_t fat_read_ahead = 64;      // FAT sectors per read
constexpr std::uint32_t count_read_sectors = 256; // FAT sectors per read of the count at mount
// 1970-01-01 in 100 ns steps since 1601, the bridge between timegm's seconds and file times.
constexpr std::int64_t unix_epoch_filetime = 116444736000000000LL;

// Read byte by byte, low byte first, so p may be odd: the FAT12 entry of cluster 2 starts at byte
// 3.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get32(const std::uint8_t* p) { return get16(p) | std::uint32_t{get16(p + 2)} << 16; }
// Bits above the low 16 are dropped. resize_chain relies on this when its end mark 0x0FFFFFFF goes
// into a FAT16 entry as 0xFFFF.
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// DOS date and time stand for UTC here: the machine has no time zone of
// its own below the Win32 layer.
std::int64_t from_dos(std::uint16_t date, std::uint16_t time, std::uint8_t tenths = 0) {
    // No date stored comes back as time 0. Without this test timegm would turn month 0, day 0 into
    // a day in 1979.
    if (date == 0) return 0;
    std::tm tm{};
    // The date packs 7 bits of years since 1980, 4 of month and 5 of day: 0x5A21 is year 45, month
    // 1, day 1, or 2025-01-01. tm_year counts from 1900, hence the 80.
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time & 31) * 2;
    const std::int64_t seconds = timegm(&tm);
    // tenths really counts hundredths of a second, 100000 ticks each. It makes up for the
    // two-second steps of the time field: 125 adds 1.25 seconds.
    return seconds * 10000000LL + unix_epoch_filetime + std::int64_t{tenths} * 100000LL;
}

// The inverse of from_dos: 13:45:31.25 gives the time field for 13:45:30 and 125 in tenths.
// Without tenths the part below two seconds is lost, which is why encode_short rounds the write
// time up beforehand.
void to_dos(std::int64_t filetime, std::uint16_t& date, std::uint16_t& time,
            std::uint8_t* tenths = nullptr) {
    const std::int64_t since_unix = filetime - unix_epoch_filetime;
    std::time_t seconds = static_cast<std::time_t>(since_unix / 10000000LL);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    // A time of 0, which from_dos gives for a missing date, lies before 1970 and lands here too,
    // so storing such an entry puts 1980-01-01 on the volume.
    if (since_unix < 0 || tm.tm_year < 80) {
        date = (1 << 5) | 1;  // 1980-01-01, the earliest a FAT entry holds
        time = 0;
        if (tenths) *tenths = 0;
        return;
    }
    // The year field has 7 bits; a later year is held at 2107 so that it cannot spill out of the
    // field.
    const int year = std::min(tm.tm_year - 80, 127);
    date = static_cast<std::uint16_t>(year << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    time = static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    if (tenths) *tenths = static_cast<std::uint8_t>((tm.tm_sec % 2) * 100 +
                                                     (since_unix % 10000000LL) / 100000LL);
}

// A write time holds only even seconds. Like the platform's own FAT driver,
// a time between two steps goes up to the next one, so a copy that keeps
// its source's time never reads back older than the source.
std::int64_t up_to_two_seconds(std::int64_t filetime) {
    constexpr std::int64_t step = 2 * 10000000LL;
    const std::int64_t since_unix = filetime - unix_epoch_filetime;
    // At 31.25 seconds the remainder is 1.25 seconds, so 0.75 is added and 32 is stored. Times up
    // to 1970 pass unchanged, as to_dos moves them to 1980 anyway.
    if (since_unix <= 0 || since_unix % step == 0) return filetime;
    return filetime + (step - since_unix % step);
}

// Sets all 32 bytes of the slot, so nothing of an earlier entry shows through. Creation keeps its
// hundredths, last access only its date, and the cluster number is split into a high half at 20
// and a low half at 26.
void encode_short(std::uint8_t* p, const ShortName& name, const FatEntry& e) {
    std::memcpy(p, name.data(), 11);
    p[11] = e.attributes;
    p[12] = 0;
    std::uint16_t date, time;
    to_dos(e.creation, date, time, &p[13]);
    put16(p + 14, time);
    put16(p + 16, date);
    to_dos(e.last_access, date, time);
    put16(p + 18, date);
    put16(p + 20, e.first_cluster >> 16);
    to_dos(up_to_two_seconds(e.last_write), date, time);
    put16(p + 22, time);
    put16(p + 24, date);
    put16(p + 26, e.first_cluster & 0xFFFF);
    // A folder's size field stays zero; its length is that of its chain.
    put32(p + 28, e.is_dir() ? 0 : e.size);
}

// Where the 13 characters sit in a long-name slot. The gaps leave room for the attribute byte at
// 11, the checksum at 13 and the cluster field at 26.
const std::size_t lfn_offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Ordinals count from 1, each covering 13 characters. For a 20-character name, ordinal 2 holds
// characters 13 to 19, then one 0, then 0xFFFF as filler. A name of exactly 13 or 26 characters
// gets no terminator, and parse allows for that.
void encode_lfn(std::uint8_t* p, std::u16string_view name, unsigned ordinal, bool last,
                std::uint8_t checksum) {
    std::memset(p, 0, entry_bytes);
    p[0] = static_cast<std::uint8_t>(ordinal | (last ? 0x40 : 0));
    p[11] = fat_attr_long_name;
    p[13] = checksum;
    const std::size_t base = (ordinal - 1) * 13;
    for (std::size_t i = 0; i < 13; ++i) {
        const std::size_t at = base + i;
        const std::uint16_t c = at < name.size() ? name[at] : at == name.size() ? 0 : 0xFFFF;
        put16(p + lfn_offsets[i], c);
    }
}

}  // namespace

// One folder's entries as read at the start of a call, with the byte offset
// on the volume of each of its sectors.
struct FatVolume::DirImage {
    // 0 names the root; another value is the folder's first cluster. parse copies it into each
    // entry's dir.
    std::uint32_t id = 0;
    std::vector<std::uint32_t> clusters;  // empty for a fixed root
    std::vector<std::uint64_t> sectors;
    std::vector<std::uint8_t> bytes;
    std::uint32_t slots() const { return static_cast<std::uint32_t>(bytes.size() / entry_bytes); }
    // The pointer lapses when bytes is resized, as free_slots may do, so slots are fetched anew
    // after that call.
    std::uint8_t* slot(std::uint32_t i) { return bytes.data() + std::size_t{i} * entry_bytes; }
    const std::uint8_t* slot(std::uint32_t i) const {
        return bytes.data() + std::size_t{i} * entry_bytes;
    }
};

// A call's scope within its request: the changed FAT sectors (with FSInfo)
// are written by done(); what it changed and did not write is dropped at its
// end, so the request goes on with the sectors as they are on the volume.
class FatVolume::Op {
public:
    // Held sectors are keyed by their index in the FAT alone, so a request used with a second
    // volume would pass off one FAT as the other.
    Op(FatVolume& v, Request& r) : v_(v), r_(r) {
        assert(r.volume_ == &v && "a request belongs to the volume it was made for");
    }
    ~Op() {
        // After a complete commit dirty_ is empty and the held sectors serve the next call. After
        // an early return or a failed write the changed ones go and are read again when needed.
        // last_ may point at one of them, so it is cleared as well.
        for (const std::uint32_t index : r_.dirty_) r_.sectors_.erase(index);
        r_.dirty_.clear();
        r_.last_ = nullptr;
    }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    // Commits even when status is a failure, because allocate and release have by then moved
    // free_count_ and next_free_ along with the held sectors. The caller's failure takes
    // precedence over an error from the commit.
    NTSTATUS done(NTSTATUS status) {
        const NTSTATUS written = v_.commit(r_);
        return NT_SUCCESS(status) ? written : status;
    }

private:
    FatVolume& v_;
    Request& r_;
};

// Reads nothing from the volume. The free count and the search start get their values in
// count_free, which is why mount calls it before handing the volume out.
FatVolume::FatVolume(SectorIo& io, const FatGeometry& g, Clock clock)
    : io_(io), geometry_(g), clock_(std::move(clock)) {}

// The geometry from sector 0 has to be known before the FAT can be counted. out is assigned only
// once both steps succeed, so a failed mount leaves the caller's pointer as it was.
NTSTATUS FatVolume::mount(SectorIo& io, std::uint64_t volume_sectors, Clock clock,
                          std::unique_ptr<FatVolume>& out) {
    std::uint8_t boot[fat_sector_bytes];
    NTSTATUS status = io.read(0, boot, sizeof boot);
    if (!NT_SUCCESS(status)) return status;
    FatGeometry g;
    status = parse_boot_sector(boot, volume_sectors, g);
    if (!NT_SUCCESS(status)) return status;
    std::unique_ptr<FatVolume> volume(new FatVolume(io, g, std::move(clock)));
    status = volume->count_free();
    if (!NT_SUCCESS(status)) return status;
    out = std::move(volume);
    return STATUS_SUCCESS;
}

// The whole FAT in long reads that keep nothing: a FAT larger than the
// kept sectors hold would otherwise pass through them at every mount.
NTSTATUS FatVolume::count_free() {
    free_count_ = 0;
    next_free_ = 0;
    // Cluster numbers start at 2: a volume of 100 clusters uses entries 2 to 101, and end is 102.
    const std::uint32_t end = geometry_.cluster_count + 2;
    const std::uint32_t bits = geometry_.type == FatType::fat12   ? 12
                               : geometry_.type == FatType::fat16 ? 16
                                                                  : 32;
    const std::uint64_t needed = (std::uint64_t{end} * bits + 7) / 8 + 1;
    // A FAT may be longer than its clusters need, and the surplus is not read. If it is shorter,
    // the minimum caps the read and the check after the inner loop reports it.
    const auto sectors = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(geometry_.fat_sectors, (needed + fat_sector_bytes - 1) / fat_sector_bytes));
    // FAT12 entries straddle sectors: its FAT (a few sectors) is read whole.
    const std::uint32_t step = geometry_.type == FatType::fat12 ? sectors : count_read_sectors;
    std::vector<std::uint8_t> bytes(std::size_t{std::min(step, sectors)} * fat_sector_bytes);
    for (std::uint32_t index = 0; index < sectors; index += step) {
        const std::uint32_t n = std::min(step, sectors - index);
        const std::uint64_t at = std::uint64_t{geometry_.reserved_sectors + index} * fat_sector_bytes;
        const NTSTATUS status = io_.read(at, bytes.data(), n * fat_sector_bytes);
        if (!NT_SUCCESS(status)) return status;
        const std::uint64_t base = std::uint64_t{index} * fat_sector_bytes;  // byte of bytes[0]
        const std::uint64_t limit = base + std::uint64_t{n} * fat_sector_bytes;
        // Entries 0 and 1 describe no cluster, so the first pass starts at 2. Later passes start
        // at the first entry of their bytes: on FAT32 with 512-byte sectors the second begins at
        // byte 131072, entry 32768.
        std::uint32_t c = static_cast<std::uint32_t>(std::max<std::uint64_t>(2, base * 8 / bits));
        for (; c < end; ++c) {
            const std::uint64_t offset = std::uint64_t{c} * bits / 8;
            // bits / 8 gives 1 for FAT12, whose entries touch two bytes; the added term makes up
            // for it. An entry that does not fit ends this pass with c still pointing at it.
            if (offset + bits / 8 + (bits == 12) > limit) break;
            const std::uint8_t* p = bytes.data() + (offset - base);
            std::uint32_t v;
            if (bits == 12) v = c & 1 ? get16(p) >> 4 : get16(p) & 0xFFF;
            else v = bits == 16 ? get16(p) : get32(p) & 0x0FFFFFFF;
            if (v == 0) {
                ++free_count_;
                if (!next_free_) next_free_ = c;
            }
        }
        // The last sector has been read and entries are still to come: the FAT is too short for
        // the cluster count, and the mount fails.
        if (c < end && index + n >= sectors) return STATUS_FILE_CORRUPT_ERROR;
    }
    // On a full volume the search start must still be a cluster number.
    if (!next_free_) next_free_ = 2;
    return STATUS_SUCCESS;
}

// ---- the FAT ------------------------------------------------------------

NTSTATUS FatVolume::fat_sector(Request& r, std::uint32_t index, std::vector<std::uint8_t>*& sector) {
    // A cluster number too high for the FAT ends here as corruption, not as a read beyond the FAT.
    if (index >= geometry_.fat_sectors) return STATUS_FILE_CORRUPT_ERROR;
    // A chain walk asks for the same sector for many clusters in a row.
    if (index == r.last_index_ && r.last_) {
        sector = r.last_;
        return STATUS_SUCCESS;
    }
    auto it = r.sectors_.find(index);
    if (it == r.sectors_.end()) {
        // Chains run forward: the sectors after this one come in the same request.
        std::uint32_t count = 1;
        // Read-ahead stops at the end of the FAT and at a sector already held, since the held copy
        // may carry changes that are not on the volume yet.
        while (count < fat_read_ahead && index + count < geometry_.fat_sectors &&
               !r.sectors_.count(index + count)) {
            ++count;
        }
        std::vector<std::uint8_t> bytes(std::size_t{count} * fat_sector_bytes);
        // Reads come from the first FAT; commit keeps the other copies equal to it.
        const std::uint64_t at = std::uint64_t{geometry_.reserved_sectors + index} * fat_sector_bytes;
        const NTSTATUS status = io_.read_kept(KeptKind::fat, at, bytes.data(), count * fat_sector_bytes);
        if (!NT_SUCCESS(status)) return status;
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto from = bytes.begin() + std::ptrdiff_t{i} * fat_sector_bytes;
            r.sectors_.emplace(index + i, std::vector<std::uint8_t>(from, from + fat_sector_bytes));
        }
        it = r.sectors_.find(index);
    }
    // last_ is a shortcut into sectors_ and holds only while this sector is kept, so code that
    // erases sectors must clear it, as ~Op does.
    sector = &it->second;
    r.last_index_ = index;
    r.last_ = sector;
    return STATUS_SUCCESS;
}

NTSTATUS FatVolume::fat_get(Request& r, std::uint32_t cluster, std::uint32_t& value) {
    std::vector<std::uint8_t>* s = nullptr;
    if (geometry_.type == FatType::fat12) {
        // FAT12 packs two entries into three bytes. Cluster 341 starts at byte 511, so with
        // 512-byte sectors its bytes come from sectors 0 and 1. The number is odd, so its value is
        // the upper 12 bits of the pair; an even one takes the lower 12.
        const std::uint32_t at = cluster + cluster / 2;
        std::uint8_t pair[2];
        for (int i = 0; i < 2; ++i) {
            const NTSTATUS status = fat_sector(r, (at + i) / fat_sector_bytes, s);
            if (!NT_SUCCESS(status)) return status;
            pair[i] = (*s)[(at + i) % fat_sector_bytes];
        }
        const std::uint32_t both = pair[0] | std::uint32_t{pair[1]} << 8;
        value = cluster & 1 ? both >> 4 : both & 0xFFF;
        return STATUS_SUCCESS;
    }
    const std::uint32_t width = geometry_.type == FatType::fat16 ? 2 : 4;
    const std::uint32_t at = cluster * width;
    const NTSTATUS status = fat_sector(r, at / fat_sector_bytes, s);
    if (!NT_SUCCESS(status)) return status;
    const std::uint8_t* p = s->data() + at % fat_sector_bytes;
    // The top four bits of a FAT32 entry are not part of the link and are masked off, so callers
    // can compare the value directly.
    value = width == 2 ? get16(p) : get32(p) & 0x0FFFFFFF;
    return STATUS_SUCCESS;
}

// Changes the held sector and marks it dirty; the volume sees nothing until commit. The caller
// must therefore have an Op open and end with done(), or the change is dropped.
NTSTATUS FatVolume::fat_set(Request& r, std::uint32_t cluster, std::uint32_t value) {
    std::vector<std::uint8_t>* s = nullptr;
    if (geometry_.type == FatType::fat12) {
        const std::uint32_t at = cluster + cluster / 2;
        std::uint8_t* bytes[2];
        for (int i = 0; i < 2; ++i) {
            const std::uint32_t index = (at + i) / fat_sector_bytes;
            const NTSTATUS status = fat_sector(r, index, s);
            if (!NT_SUCCESS(status)) return status;
            bytes[i] = s->data() + (at + i) % fat_sector_bytes;
            // The two bytes may lie in different sectors, and both then have to be written.
            r.dirty_.insert(index);
        }
        value &= 0xFFF;
        // One byte is shared with the neighbouring entry, whose four bits must survive. Setting
        // cluster 3 to 0xABC keeps the low half of byte 4, puts C into its high half and 0xAB into
        // byte 5.
        if (cluster & 1) {
            *bytes[0] = static_cast<std::uint8_t>((*bytes[0] & 0x0F) | (value << 4));
            *bytes[1] = static_cast<std::uint8_t>(value >> 4);
        } else {
            *bytes[0] = static_cast<std::uint8_t>(value);
            *bytes[1] = static_cast<std::uint8_t>((*bytes[1] & 0xF0) | (value >> 8));
        }
        return STATUS_SUCCESS;
    }
    const std::uint32_t width = geometry_.type == FatType::fat16 ? 2 : 4;
    const std::uint32_t at = cluster * width;
    const NTSTATUS status = fat_sector(r, at / fat_sector_bytes, s);
    if (!NT_SUCCESS(status)) return status;
    std::uint8_t* p = s->data() + at % fat_sector_bytes;
    // On FAT32 the top four bits of the old entry are carried over unchanged.
    if (width == 2) put16(p, value);
    else put32(p, (get32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
    r.dirty_.insert(at / fat_sector_bytes);
    return STATUS_SUCCESS;
}

NTSTATUS FatVolume::commit(Request& r) {
    for (const std::uint32_t index : r.dirty_) {
        const auto& bytes = r.sectors_.at(index);
        // With 32 reserved sectors, two FATs of 100 sectors and index 5, the same bytes go to
        // sectors 37 and 137.
        for (std::uint32_t copy = 0; copy < geometry_.fat_count; ++copy) {
            const std::uint64_t sector = std::uint64_t{geometry_.reserved_sectors} +
                                         std::uint64_t{copy} * geometry_.fat_sectors + index;
            const NTSTATUS status = io_.write(sector * fat_sector_bytes, bytes.data(),
                                              fat_sector_bytes);
            if (!NT_SUCCESS(status)) return status;
        }
    }
    // Reached once each dirty sector is in each copy. An earlier return leaves dirty_ filled for
    // ~Op to drop, and fsinfo_dirty_ set so that a later commit still updates FSInfo.
    r.dirty_.clear();
    // A sector number of 0 means the volume has no FSInfo. This code counts for itself at mount
    // and does not read these numbers back as its own.
    if (!fsinfo_dirty_ || !geometry_.fsinfo_sector) return STATUS_SUCCESS;
    fsinfo_dirty_ = false;
    std::uint8_t info[fat_sector_bytes];
    const std::uint64_t at = std::uint64_t{geometry_.fsinfo_sector} * fat_sector_bytes;
    NTSTATUS status = io_.read(at, info, sizeof info);
    if (!NT_SUCCESS(status)) return status;
    // A sector without both marks is not taken for FSInfo: it stays untouched, and the call still
    // succeeds.
    if (get32(info) != 0x41615252 || get32(info + 484) != 0x61417272) return STATUS_SUCCESS;
    put32(info + 488, free_count_);
    put32(info + 492, next_free_);
    return io_.write(at, info, sizeof info);
}

// Collects a chain's clusters in file order. A first cluster of 0 is an empty chain, not an error.
// After a failure out may hold part of the chain, so callers must not use it.
NTSTATUS FatVolume::chain(Request& r, std::uint32_t first, std::vector<std::uint32_t>& out) {
    out.clear();
    if (first == 0) return STATUS_SUCCESS;
    std::uint32_t c = first;
    while (true) {
        // The length limit ends a chain that loops, since a sound one cannot have more clusters
        // than the volume. A link to something that is no data cluster fails here on the next
        // turn.
        if (!geometry_.valid_cluster(c) || out.size() >= geometry_.cluster_count)
            return STATUS_FILE_CORRUPT_ERROR;
        out.push_back(c);
        std::uint32_t next = 0;
        const NTSTATUS status = fat_get(r, c, next);
        if (!NT_SUCCESS(status)) return status;
        if (next >= geometry_.end_of_chain()) return STATUS_SUCCESS;
        c = next;
    }
}

// Appends count clusters to chain, or none. All of them are found before the first FAT entry is
// changed, so a full volume leaves the FAT as it was. Their contents are not cleared; that is up
// to the caller.
NTSTATUS FatVolume::allocate(Request& r, std::uint32_t count, std::vector<std::uint32_t>& chain) {
    if (count == 0) return STATUS_SUCCESS;
    if (count > free_count_) return STATUS_DISK_FULL;
    std::vector<std::uint32_t> got;
    const std::uint32_t total = geometry_.cluster_count;
    std::uint32_t c = geometry_.valid_cluster(next_free_) ? next_free_ : 2;
    for (std::uint32_t seen = 0; seen < total && got.size() < count; ++seen) {
        std::uint32_t v = 0;
        const NTSTATUS status = fat_get(r, c, v);
        if (!NT_SUCCESS(status)) return status;
        if (v == 0) got.push_back(c);
        // Wraps to 2 after the last cluster: with 100 clusters, 101 is followed by 2. The seen
        // counter stops the search after one full round.
        c = c + 1 < total + 2 ? c + 1 : 2;
    }
    if (got.size() < count) return STATUS_DISK_FULL;  // the count was stale
    const std::uint32_t end = geometry_.type == FatType::fat12   ? 0xFFF
                              : geometry_.type == FatType::fat16 ? 0xFFFF
                                                                 : 0x0FFFFFFF;
    // Clusters 5, 6 and 9 become 5 to 6, 6 to 9, and 9 to the end mark; they need not be
    // neighbours.
    for (std::size_t i = 0; i < got.size(); ++i) {
        const NTSTATUS status = fat_set(r, got[i], i + 1 < got.size() ? got[i + 1] : end);
        if (!NT_SUCCESS(status)) return status;
    }
    // An existing chain is joined at its last cluster. For an empty one the caller has to record
    // chain.front() as the first cluster.
    if (!chain.empty()) {
        const NTSTATUS status = fat_set(r, chain.back(), got.front());
        if (!NT_SUCCESS(status)) return status;
    }
    chain.insert(chain.end(), got.begin(), got.end());
    free_count_ -= count;
    // c is one past the last cluster examined, so the next search does not go over the same
    // entries again.
    next_free_ = c;
    fsinfo_dirty_ = true;
    return STATUS_SUCCESS;
}

// Frees the listed clusters without following links, so the caller must pass the whole list, each
// cluster once: free_count_ grows by the length of the list.
NTSTATUS FatVolume::release(Request& r, const std::vector<std::uint32_t>& clusters) {
    for (std::uint32_t c : clusters) {
        const NTSTATUS status = fat_set(r, c, 0);
        if (!NT_SUCCESS(status)) return status;
        next_free_ = std::min(next_free_, c);  // the next search fills the gap first
    }
    free_count_ += static_cast<std::uint32_t>(clusters.size());
    fsinfo_dirty_ = fsinfo_dirty_ || !clusters.empty();
    return STATUS_SUCCESS;
}

// Makes the chain hold `bytes` (whole clusters); new clusters are zeroed.
NTSTATUS FatVolume::resize_chain(Request& r, FatEntry& entry, std::vector<std::uint32_t>& clusters,
                                 std::uint64_t bytes) {
    const std::uint64_t cb = geometry_.cluster_bytes();
    // Rounds up to whole clusters: with 4096-byte clusters, 5000 bytes want 2, 4096 want 1 and 0
    // wants none.
    const std::size_t want = static_cast<std::size_t>((bytes + cb - 1) / cb);
    if (want > clusters.size()) {
        const std::size_t had = clusters.size();
        NTSTATUS status = allocate(r, static_cast<std::uint32_t>(want - had), clusters);
        if (!NT_SUCCESS(status)) return status;
        status = zero_clusters(clusters, had);
        if (!NT_SUCCESS(status)) return status;
    } else if (want < clusters.size()) {
        std::vector<std::uint32_t> gone(clusters.begin() + static_cast<std::ptrdiff_t>(want),
                                        clusters.end());
        clusters.resize(want);
        if (!clusters.empty()) {
            // The kept part gets its end before the tail is freed; otherwise its last entry would
            // link to free clusters. fat_set cuts this mark to the width of the FAT, so one value
            // serves all three types.
            const NTSTATUS status = fat_set(r, clusters.back(), 0x0FFFFFFF);
            if (!NT_SUCCESS(status)) return status;
        }
        const NTSTATUS status = release(r, gone);
        if (!NT_SUCCESS(status)) return status;
    }
    // A chain cut to nothing gives 0, which chain() reads as empty. Only the struct changes here;
    // the caller still has to store the entry.
    entry.first_cluster = clusters.empty() ? 0 : clusters.front();
    return STATUS_SUCCESS;
}

// Writes whole clusters from position from to the end of the list. Folders depend on it: parse
// stops at a zero first byte, and old data there would be read as entries.
NTSTATUS FatVolume::zero_clusters(const std::vector<std::uint32_t>& clusters, std::size_t from) {
    const std::vector<std::uint8_t> zeros(geometry_.cluster_bytes());
    for (std::size_t i = from; i < clusters.size(); ++i) {
        const NTSTATUS status = io_.write(geometry_.cluster_offset(clusters[i]), zeros.data(),
                                          geometry_.cluster_bytes());
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// from must not exceed to, as the difference is unsigned; an equal pair writes nothing. The chain
// must already reach to, or transfer reports corruption.
NTSTATUS FatVolume::zero_range(const std::vector<std::uint32_t>& clusters, std::uint64_t from,
                               std::uint64_t to) {
    std::vector<std::uint8_t> zeros(std::min<std::uint64_t>(to - from, 1u << 16));
    for (std::uint64_t at = from; at < to;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(to - at, zeros.size()));
        const NTSTATUS status = transfer(clusters, at, zeros.data(), n, true);
        if (!NT_SUCCESS(status)) return status;
        at += n;
    }
    return STATUS_SUCCESS;
}

// ---- data ---------------------------------------------------------------

NTSTATUS FatVolume::span_io(std::uint64_t at, std::uint8_t* data, std::uint32_t bytes,
                            bool writing) {
    // Aligned requests go straight through in pieces of at most max_transfer: 2.5 MiB becomes 1, 1
    // and 0.5 MiB.
    if (at % fat_sector_bytes == 0 && bytes % fat_sector_bytes == 0) {
        for (std::uint32_t done = 0; done < bytes;) {
            const std::uint32_t n = std::min(bytes - done, max_transfer);
            const NTSTATUS status = writing ? io_.write(at + done, data + done, n)
                                            : io_.read(at + done, data + done, n);
            if (!NT_SUCCESS(status)) return status;
            done += n;
        }
        return STATUS_SUCCESS;
    }
    // A partial sector: read the sectors around it, change them, write back.
    // The copy is wiped when it goes: files of the VXFS and the recovery
    // medium hold keys.
    const std::uint64_t first = at / fat_sector_bytes * fat_sector_bytes;
    const std::uint64_t end = (at + bytes + fat_sector_bytes - 1) / fat_sector_bytes *
                              fat_sector_bytes;
    vxlx::SecureBytes around(static_cast<std::size_t>(end - first));
    // Both bounds are sector multiples, so the inner call takes the aligned branch and recursion
    // goes no deeper.
    NTSTATUS status = span_io(first, around.data(), static_cast<std::uint32_t>(around.size()), false);
    if (!NT_SUCCESS(status)) return status;
    std::uint8_t* inside = around.data() + (at - first);
    if (!writing) {
        std::memcpy(data, inside, bytes);
        return STATUS_SUCCESS;
    }
    std::memcpy(inside, data, bytes);
    return span_io(first, around.data(), static_cast<std::uint32_t>(around.size()), true);
}

// Moves bytes between `data` and the file's clusters, one request per run
// of neighbouring clusters.
NTSTATUS FatVolume::transfer(const std::vector<std::uint32_t>& chain, std::uint64_t offset,
                             void* data, std::uint32_t bytes, bool writing) {
    const std::uint64_t cb = geometry_.cluster_bytes();
    auto* p = static_cast<std::uint8_t*>(data);
    // With 4096-byte clusters and chain 10, 11, 20, a transfer of 9000 bytes at offset 1000 first
    // joins 10 and 11 and moves 8192 - 1000 = 7192 bytes, then moves the remaining 1808 from the
    // start of 20: two requests instead of three.
    while (bytes) {
        std::size_t index = static_cast<std::size_t>(offset / cb);
        // The chain ends before the request does. Earlier runs have already been moved by then.
        if (index >= chain.size()) return STATUS_FILE_CORRUPT_ERROR;
        const std::uint64_t within = offset % cb;
        std::size_t last = index;
        while (last + 1 < chain.size() && chain[last + 1] == chain[last] + 1 &&
               (last + 1 - index) * cb - within < bytes) {
            ++last;
        }
        const std::uint64_t room = (last + 1 - index) * cb - within;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(room, bytes));
        const NTSTATUS status = span_io(geometry_.cluster_offset(chain[index]) + within, p, n,
                                        writing);
        if (!NT_SUCCESS(status)) return status;
        p += n;
        offset += n;
        bytes -= n;
    }
    return STATUS_SUCCESS;
}

// A file's chain must hold its size; a longer chain is tolerated (a write
// that failed after allocating leaves one).
bool FatVolume::covers(const std::vector<std::uint32_t>& clusters, const FatEntry& entry) const {
    return std::uint64_t{clusters.size()} * geometry_.cluster_bytes() >= entry.size;
}

NTSTATUS FatVolume::read(Request& r, const FatEntry& entry, std::uint64_t offset, void* data,
                         std::uint32_t bytes, std::uint32_t& done) {
    Op op(*this, r);
    done = 0;
    // Reading at or past the end succeeds with done at 0; a read across the end is cut to what the
    // file holds.
    if (offset >= entry.size) return STATUS_SUCCESS;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, entry.size - offset));
    std::vector<std::uint32_t> clusters;
    NTSTATUS status = chain(r, entry.first_cluster, clusters);
    if (!NT_SUCCESS(status)) return status;
    if (!covers(clusters, entry)) return STATUS_FILE_CORRUPT_ERROR;
    status = transfer(clusters, offset, data, n, false);
    if (NT_SUCCESS(status)) done = n;
    return status;
}

NTSTATUS FatVolume::write(Request& r, FatEntry& entry, std::uint64_t offset, const void* data,
                          std::uint32_t bytes, std::uint32_t& done) {
    Op op(*this, r);
    done = 0;
    const std::uint64_t end = offset + bytes;
    // The size field in a folder entry has 32 bits, so a file cannot end beyond this.
    if (end > 0xFFFFFFFFull) return STATUS_DISK_FULL;
    std::vector<std::uint32_t> clusters;
    NTSTATUS status = chain(r, entry.first_cluster, clusters);
    if (!NT_SUCCESS(status)) return status;
    if (!covers(clusters, entry)) return STATUS_FILE_CORRUPT_ERROR;
    // Changes gather in a copy. The caller's entry is replaced only after the folder entry has
    // been stored, so after a failure it still has the old size and first cluster.
    FatEntry grown = entry;
    const std::uint64_t cb = geometry_.cluster_bytes();
    // New clusters are not cleared here, as the gap and the data cover them up to end. Take a
    // 1000-byte file, 4096-byte clusters and 100 bytes written at 5000: one cluster is added, 1000
    // to 5000 is zeroed and the size becomes 5100.
    if (end > clusters.size() * cb) {
        const std::size_t had = clusters.size();
        status = allocate(r, static_cast<std::uint32_t>((end + cb - 1) / cb - had), clusters);
        if (!NT_SUCCESS(status)) return op.done(status);
        grown.first_cluster = clusters.front();
    }
    if (offset > entry.size) {  // the gap reads as zeros
        status = zero_range(clusters, entry.size, offset);
        if (!NT_SUCCESS(status)) return op.done(status);
    }
    // transfer takes one pointer type for both directions; when writing it only reads from data,
    // so the cast is sound.
    status = transfer(clusters, offset, const_cast<void*>(data), bytes, true);
    if (!NT_SUCCESS(status)) return op.done(status);
    grown.size = static_cast<std::uint32_t>(std::max<std::uint64_t>(entry.size, end));
    grown.last_write = clock_();
    grown.attributes |= fat_attr_archive;
    // The FAT goes first, so the stored entry does not name clusters the FAT still shows as free.
    // It must also precede store(), whose own Op would drop the pending changes.
    status = op.done(STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) return status;
    status = store(r, grown);
    if (!NT_SUCCESS(status)) return status;
    entry = grown;
    done = bytes;
    return STATUS_SUCCESS;
}

NTSTATUS FatVolume::set_size(Request& r, FatEntry& entry, std::uint64_t size) {
    if (entry.is_dir()) return STATUS_INVALID_PARAMETER;
    if (size > 0xFFFFFFFFull) return STATUS_DISK_FULL;
    Op op(*this, r);
    std::vector<std::uint32_t> clusters;
    NTSTATUS status = chain(r, entry.first_cluster, clusters);
    if (!NT_SUCCESS(status)) return status;
    if (!covers(clusters, entry)) return STATUS_FILE_CORRUPT_ERROR;
    FatEntry changed = entry;
    const std::uint64_t held = clusters.size() * std::uint64_t{geometry_.cluster_bytes()};
    if (size > entry.size) {
        // The tail of the last cluster may hold old bytes: they become file
        // data, as zeros; clusters added are zeroed whole.
        status = zero_range(clusters, entry.size, std::min(size, held));
        // Growing from 1000 to 10000 bytes with one 4096-byte cluster zeroes 1000 to 4096 in
        // place, then adds two cleared clusters. Growth within the held cluster leaves the chain
        // alone.
        if (NT_SUCCESS(status) && size > held) status = resize_chain(r, changed, clusters, size);
    } else {
        status = resize_chain(r, changed, clusters, size);
    }
    // As in write(), pending FAT changes must be out before store() opens an Op on the same
    // request.
    status = op.done(status);
    if (!NT_SUCCESS(status)) return status;
    changed.size = static_cast<std::uint32_t>(size);
    changed.last_write = clock_();
    status = store(r, changed);
    if (NT_SUCCESS(status)) entry = changed;
    return status;
}

// ---- folders ------------------------------------------------------------

NTSTATUS FatVolume::load_dir(Request& r, std::uint32_t dir, DirImage& image) {
    image = DirImage{};
    image.id = dir;
    // The root of FAT12 and FAT16 lies in a fixed area outside the clusters. clusters stays empty
    // for it, and free_slots takes that as a folder that cannot grow.
    if (dir == 0 && geometry_.type != FatType::fat32) {
        for (std::uint32_t i = 0; i < geometry_.root_sectors; ++i)
            image.sectors.push_back(std::uint64_t{geometry_.root_first_sector + i} * fat_sector_bytes);
    } else {
        NTSTATUS status = chain(r, dir == 0 ? geometry_.root_cluster : dir, image.clusters);
        if (!NT_SUCCESS(status)) return status;
        for (std::uint32_t c : image.clusters)
            for (std::uint32_t i = 0; i < geometry_.sectors_per_cluster; ++i)
                image.sectors.push_back(geometry_.cluster_offset(c) + std::uint64_t{i} * fat_sector_bytes);
    }
    image.bytes.resize(image.sectors.size() * fat_sector_bytes);
    // Neighbouring sectors (a cluster, the fixed root) are read together.
    std::size_t i = 0;
    while (i < image.sectors.size()) {
        std::size_t j = i + 1;
        while (j < image.sectors.size() && image.sectors[j] == image.sectors[j - 1] + fat_sector_bytes)
            ++j;
        const NTSTATUS status =
            io_.read_kept(KeptKind::folder, image.sectors[i], image.bytes.data() + i * fat_sector_bytes,
                          static_cast<std::uint32_t>((j - i) * fat_sector_bytes));
        if (!NT_SUCCESS(status)) return status;
        i = j;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FatVolume::store_slots(DirImage& image, std::uint32_t first, std::uint32_t last) {
    // Both slots are included, and the sectors they touch are written whole: at 16 slots a sector,
    // slots 14 to 17 cost sectors 0 and 1.
    for (std::uint32_t s = first / slots_per_sector; s <= last / slots_per_sector; ++s) {
        const NTSTATUS status = io_.write(image.sectors[s], image.bytes.data() +
                                          std::size_t{s} * fat_sector_bytes, fat_sector_bytes);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// Walks the slots once, gathering long-name pieces until the short entry they belong to. A piece
// out of order, a deleted slot or a label in between discards the name gathered so far, and the
// file then appears under its short name. Results are appended to out.
void FatVolume::parse(const DirImage& image, std::vector<FatEntry>& out, bool keep_dots) const {
    std::u16string long_name;
    int expect = 0;  // the next long-name ordinal expected, 0 when none
    std::uint8_t checksum = 0;
    std::uint32_t first_slot = 0;
    for (std::uint32_t i = 0; i < image.slots(); ++i) {
        const std::uint8_t* p = image.slot(i);
        // A zero first byte ends the folder; slots behind it are not looked at.
        if (p[0] == 0) break;
        if (p[0] == 0xE5) {
            expect = 0;
            continue;
        }
        // Tested before the label bit, because the long-name attribute value contains that bit
        // too.
        if ((p[11] & 0x3F) == fat_attr_long_name) {
            const int ordinal = p[0] & 0x1F;
            // The piece with the highest ordinal comes first on the volume and carries this flag.
            // It sizes the name, so 0x42 makes room for 26 characters, and starts afresh even if
            // another name was unfinished.
            if (p[0] & 0x40) {
                long_name.assign(std::size_t(ordinal) * 13, u'\0');
                expect = ordinal;
                checksum = p[13];
                first_slot = i;
            }
            if (expect == 0 || ordinal != expect || p[13] != checksum || ordinal == 0) {
                expect = 0;
                continue;
            }
            for (std::size_t k = 0; k < 13; ++k)
                long_name[(ordinal - 1) * 13 + k] = get16(p + lfn_offsets[k]);
            expect = ordinal - 1 == 0 ? -1 : ordinal - 1;  // -1: complete, the short entry next
            continue;
        }
        if (p[11] & fat_attr_label) {
            expect = 0;
            continue;
        }
        ShortName raw;
        std::memcpy(raw.data(), p, 11);
        FatEntry e;
        e.short_name = short_name_text(raw);
        const bool dot = raw[0] == '.';
        if (dot && !keep_dots) {
            expect = 0;
            continue;
        }
        e.first_slot = i;
        // The checksum ties the pieces to this short entry. Pieces left in front of some other
        // entry do not match and are not used as its name.
        if (expect == -1 && short_name_checksum(raw) == checksum) {
            // A name that fills its last piece has no terminator; find then gives npos and the
            // whole string is taken.
            const std::size_t end = long_name.find(u'\0');
            e.name = long_name.substr(0, end);
            e.first_slot = first_slot;
        } else {
            e.name = e.short_name;  // no long name, or one that lost its entry
        }
        expect = 0;
        e.attributes = p[11];
        // The high half counts only on FAT32; on the other types these bytes are left out of the
        // cluster number.
        e.first_cluster = get16(p + 26) |
                          (geometry_.type == FatType::fat32 ? std::uint32_t{get16(p + 20)} << 16 : 0);
        e.size = get32(p + 28);
        e.creation = from_dos(get16(p + 16), get16(p + 14), p[13]);
        e.last_access = from_dos(get16(p + 18), 0);
        e.last_write = from_dos(get16(p + 24), get16(p + 22));
        // dir, first_slot and slot say where the entry lies, and store, remove and rename go by
        // them. They hold only until the entry is moved or its slots are reused.
        e.dir = image.id;
        e.slot = i;
        if (e.is_dir()) e.size = 0;
        out.push_back(std::move(e));
    }
}

// Opens its own Op, so it must not be called, directly or through find, while the same request has
// FAT changes still to commit.
NTSTATUS FatVolume::list(Request& r, std::uint32_t dir, std::vector<FatEntry>& out) {
    Op op(*this, r);
    DirImage image;
    const NTSTATUS status = load_dir(r, dir, image);
    if (!NT_SUCCESS(status)) return status;
    out.clear();
    parse(image, out, false);
    return STATUS_SUCCESS;
}

// Reads the whole folder and takes the first entry whose long or short name matches. out is left
// alone when nothing does.
NTSTATUS FatVolume::find(Request& r, std::uint32_t dir, std::u16string_view name, FatEntry& out) {
    std::vector<FatEntry> entries;
    const NTSTATUS status = list(r, dir, entries);
    if (!NT_SUCCESS(status)) return status;
    for (FatEntry& e : entries) {
        if (names_equal(e.name, name) || names_equal(e.short_name, name)) {
            out = std::move(e);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

FatEntry FatVolume::root_entry() const {
    FatEntry root;
    // The root has no entry in any folder. store, remove and rename test this flag before they use
    // dir and slot.
    root.root = true;
    root.attributes = fat_attr_directory;
    root.first_cluster = geometry_.type == FatType::fat32 ? geometry_.root_cluster : 0;
    return root;
}

// Walks down from the root one name at a time. Leading, repeated and trailing backslashes are
// skipped, and an empty path gives the root. out is set only on success.
NTSTATUS FatVolume::lookup(Request& r, std::u16string_view path, FatEntry& out) {
    FatEntry at = root_entry();
    std::size_t pos = 0;
    while (pos < path.size()) {
        if (path[pos] == u'\\') {
            ++pos;
            continue;
        }
        const std::size_t end = std::min(path.find(u'\\', pos), path.size());
        const std::u16string_view name = path.substr(pos, end - pos);
        // Separates a missing file from a missing folder on the way: if the last name is absent
        // the result is NAME_NOT_FOUND, if an earlier one is, PATH_NOT_FOUND.
        const bool last = path.find_first_not_of(u'\\', end) == std::u16string_view::npos;
        if (!valid_long_name(name)) return STATUS_OBJECT_NAME_INVALID;
        if (!at.is_dir()) return STATUS_OBJECT_PATH_NOT_FOUND;
        FatEntry next;
        const NTSTATUS status = find(r, at.dir_id(), name, next);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND && !last) return STATUS_OBJECT_PATH_NOT_FOUND;
        if (!NT_SUCCESS(status)) return status;
        // A folder at cluster 0 would be the root again.
        if (next.is_dir() && !geometry_.valid_cluster(next.first_cluster))
            return STATUS_FILE_CORRUPT_ERROR;
        at = std::move(next);
        pos = end;
    }
    out = std::move(at);
    return STATUS_SUCCESS;
}

// Finds count slots in a row, first among the existing ones, then by growing the folder. The image
// may have changed after the call, and the FAT changes from growing await the caller's commit.
NTSTATUS FatVolume::free_slots(Request& r, DirImage& image, std::uint32_t count, std::uint32_t& at) {
    std::uint32_t run = 0;
    for (std::uint32_t i = 0; i < image.slots(); ++i) {
        const std::uint8_t first = image.slot(i)[0];
        if (first == 0) {  // everything from here on is free
            if (image.slots() - i >= count) {
                at = i;
                return STATUS_SUCCESS;
            }
            break;
        }
        // Deleted slots can be reused only in an unbroken run, as a long name and its short entry
        // must follow each other. With count 3 and slots 4, 5 and 6 deleted, at becomes 4.
        run = first == 0xE5 ? run + 1 : 0;
        if (run == count) {
            at = i + 1 - count;
            return STATUS_SUCCESS;
        }
    }
    if (image.clusters.empty()) return STATUS_DISK_FULL;  // the fixed root is full
    const std::size_t had = image.clusters.size();
    std::uint32_t spare = 0;  // free slots at the end
    for (std::uint32_t i = image.slots(); i > 0 && (image.slot(i - 1)[0] == 0 ||
                                                    image.slot(i - 1)[0] == 0xE5); --i) {
        ++spare;
    }
    const std::uint32_t per_cluster = geometry_.cluster_bytes() / entry_bytes;
    const std::uint32_t more = (count - spare + per_cluster - 1) / per_cluster;
    NTSTATUS status = allocate(r, more, image.clusters);
    if (!NT_SUCCESS(status)) return status;
    status = zero_clusters(image.clusters, had);
    if (!NT_SUCCESS(status)) return status;
    for (std::size_t c = had; c < image.clusters.size(); ++c)
        for (std::uint32_t i = 0; i < geometry_.sectors_per_cluster; ++i)
            image.sectors.push_back(geometry_.cluster_offset(image.clusters[c]) +
                                    std::uint64_t{i} * fat_sector_bytes);
    // The new slots are zero in memory, as they now are on the volume, so the image can be used
    // without loading it again.
    image.bytes.resize(image.sectors.size() * fat_sector_bytes, 0);
    // The run begins in the free tail of the old part and goes on into the new clusters. With 16
    // slots to a cluster, 16 old slots of which 2 are free at the end, and count 4, one cluster is
    // added and at is 32 - 16 - 2 = 14.
    at = image.slots() - more * per_cluster - spare;
    return STATUS_SUCCESS;
}

// Writes the entry's long-name and short entries into free slots of the
// folder, choosing a short name no other entry there has.
NTSTATUS FatVolume::place(Request& r, DirImage& image, std::u16string_view name, FatEntry& entry) {
    // Only short names are compared here, so callers must have settled beforehand that the long
    // name is not in use in the folder.
    std::vector<FatEntry> present;
    parse(image, present, true);
    auto short_taken = [&](const ShortName& s) {
        const std::u16string text = short_name_text(s);
        return std::any_of(present.begin(), present.end(), [&](const FatEntry& e) {
            // The entry's own slot does not count, so a rename within a folder may keep its short
            // name. Callers pass 0xFFFFFFFF when there is no such slot.
            return names_equal(e.short_name, text) && e.slot != entry.slot;
        });
    };
    // A name that is 8.3 once upper-cased keeps that short name; its case
    // lives in the long-name entries.
    std::u16string upper(name);
    for (char16_t& c : upper) c = upcase(c);
    ShortName short_name;
    const bool fits = exact_short_name(upper, short_name) && !short_taken(short_name);
    // README.TXT needs just its short entry. Readme.txt can have the same short name but needs
    // long-name slots as well to keep its case.
    const bool plain = fits && upper == name;
    if (!fits) {
        unsigned n = 1;
        for (; n < 1000000; ++n) {
            short_name = alias_for(name, n);
            if (!short_taken(short_name)) break;
        }
        if (n == 1000000) return STATUS_OBJECT_NAME_COLLISION;
    }
    // One slot per 13 characters, rounded up: 13 characters take 1, 20 take 2.
    const std::uint32_t long_slots =
        plain ? 0 : static_cast<std::uint32_t>((name.size() + 12) / 13);
    std::uint32_t at = 0;
    NTSTATUS status = free_slots(r, image, long_slots + 1, at);
    if (!NT_SUCCESS(status)) return status;
    const std::uint8_t sum = short_name_checksum(short_name);
    for (std::uint32_t k = 0; k < long_slots; ++k) {
        // Written from the highest ordinal down, with the last-piece flag on the first slot, the
        // order in which parse expects them.
        const unsigned ordinal = long_slots - k;
        encode_lfn(image.slot(at + k), name, ordinal, k == 0, sum);
    }
    encode_short(image.slot(at + long_slots), short_name, entry);
    status = store_slots(image, at, at + long_slots);
    if (!NT_SUCCESS(status)) return status;
    entry.name = std::u16string(name);
    entry.short_name = short_name_text(short_name);
    entry.dir = image.id;
    entry.first_slot = at;
    entry.slot = at + long_slots;
    return STATUS_SUCCESS;
}

// For a folder the cluster is filled before the entry naming it is written, so the name does not
// lead to old data. out is set only after the commit.
NTSTATUS FatVolume::create(Request& r, std::uint32_t dir, std::u16string_view name, std::uint8_t attributes,
                           FatEntry& out) {
    if (!valid_long_name(name)) return STATUS_OBJECT_NAME_INVALID;
    Op op(*this, r);
    DirImage image;
    NTSTATUS status = load_dir(r, dir, image);
    if (!NT_SUCCESS(status)) return status;
    FatEntry e;
    e.attributes = attributes;
    e.creation = e.last_access = e.last_write = clock_();
    // No slot yet, so place() compares against all short names in the folder.
    e.slot = 0xFFFFFFFF;
    std::vector<std::uint32_t> clusters;
    if (attributes & fat_attr_directory) {
        status = allocate(r, 1, clusters);
        if (NT_SUCCESS(status)) status = zero_clusters(clusters, 0);
        if (!NT_SUCCESS(status)) return op.done(status);
        e.first_cluster = clusters.front();
        // Only the first sector needs the two dot entries; the rest of the cluster has just been
        // zeroed, which ends the folder after them.
        std::vector<std::uint8_t> first(fat_sector_bytes, 0);
        ShortName dot, dotdot;
        dot.fill(' ');
        dotdot.fill(' ');
        dot[0] = dotdot[0] = dotdot[1] = '.';
        encode_short(first.data(), dot, e);
        FatEntry parent = e;
        // The dotdot entry of a folder directly below the root holds 0, even on FAT32, where the
        // root has a cluster of its own.
        parent.first_cluster = dir == geometry_.root_cluster ? 0 : dir;
        encode_short(first.data() + entry_bytes, dotdot, parent);
        status = io_.write(geometry_.cluster_offset(e.first_cluster), first.data(), fat_sector_bytes);
        if (!NT_SUCCESS(status)) return op.done(status);
    }
    status = place(r, image, name, e);
    if (!NT_SUCCESS(status)) {
        if (!clusters.empty()) release(r, clusters);  // the folder's cluster is free again
        return op.done(status);
    }
    status = op.done(STATUS_SUCCESS);
    if (NT_SUCCESS(status)) out = std::move(e);
    return status;
}

// The contents of a folder are not looked at, so the caller must see to it that it is empty. The
// entry must be current, as its slot numbers decide what is marked deleted.
NTSTATUS FatVolume::remove(Request& r, const FatEntry& entry) {
    if (entry.root) return STATUS_CANNOT_DELETE;
    Op op(*this, r);
    DirImage image;
    NTSTATUS status = load_dir(r, entry.dir, image);
    if (!NT_SUCCESS(status)) return status;
    if (entry.slot >= image.slots()) return STATUS_FILE_CORRUPT_ERROR;
    std::vector<std::uint32_t> clusters;
    // The chain is walked before anything is written, so a damaged one makes the call fail with
    // the entry still in place.
    status = chain(r, entry.first_cluster, clusters);
    if (!NT_SUCCESS(status)) return status;
    for (std::uint32_t i = entry.first_slot; i <= entry.slot; ++i) image.slot(i)[0] = 0xE5;
    // The name goes before its clusters are freed. If the second step fails, clusters stay marked
    // as used, and no entry points at free ones.
    status = store_slots(image, entry.first_slot, entry.slot);
    if (!NT_SUCCESS(status)) return op.done(status);
    return op.done(release(r, clusters));
}

// Writes the new entry first and deletes the old one after it, so a failure in between does not
// leave the file without a name. Clusters and times stay as they were; only name and place change.
NTSTATUS FatVolume::rename(Request& r, FatEntry& entry, std::uint32_t to, std::u16string_view new_name) {
    if (!valid_long_name(new_name)) return STATUS_OBJECT_NAME_INVALID;
    if (entry.root) return STATUS_ACCESS_DENIED;
    Op op(*this, r);
    DirImage target;
    NTSTATUS status = load_dir(r, to, target);
    if (!NT_SUCCESS(status)) return status;
    FatEntry moved = entry;
    moved.slot = to == entry.dir ? entry.slot : 0xFFFFFFFF;  // its own short name may stay
    status = place(r, target, new_name, moved);
    if (!NT_SUCCESS(status)) return op.done(status);
    // Loaded only after place(), because both folders may be the same one: an image read earlier
    // would lack the new entry and wipe it out when its sector is written back.
    DirImage source;
    status = load_dir(r, entry.dir, source);
    if (!NT_SUCCESS(status)) return op.done(status);
    for (std::uint32_t i = entry.first_slot; i <= entry.slot; ++i) source.slot(i)[0] = 0xE5;
    status = store_slots(source, entry.first_slot, entry.slot);
    if (NT_SUCCESS(status) && entry.is_dir() && to != entry.dir) {
        // The folder's ".." follows it.
        std::vector<std::uint8_t> first(fat_sector_bytes);
        // Its dotdot entry is the second slot of its first cluster. The cluster number is changed
        // in place, and the check on the two dots leaves another kind of entry alone.
        const std::uint64_t at = geometry_.cluster_offset(entry.first_cluster);
        status = io_.read(at, first.data(), fat_sector_bytes);
        if (NT_SUCCESS(status) && first[entry_bytes] == '.' && first[entry_bytes + 1] == '.') {
            const std::uint32_t parent = to == geometry_.root_cluster ? 0 : to;
            put16(first.data() + entry_bytes + 20, parent >> 16);
            put16(first.data() + entry_bytes + 26, parent & 0xFFFF);
            status = io_.write(at, first.data(), fat_sector_bytes);
        }
    }
    status = op.done(status);
    if (NT_SUCCESS(status)) entry = std::move(moved);
    return status;
}

// Rewrites the short entry in its slot with the attributes, times, cluster and size given. It
// changes no FAT sector and so needs no done(), but its Op drops pending ones, so callers commit
// first.
NTSTATUS FatVolume::store(Request& r, const FatEntry& entry) {
    if (entry.root) return STATUS_SUCCESS;
    Op op(*this, r);
    DirImage image;
    NTSTATUS status = load_dir(r, entry.dir, image);
    if (!NT_SUCCESS(status)) return status;
    if (entry.slot >= image.slots()) return STATUS_FILE_CORRUPT_ERROR;
    std::uint8_t* p = image.slot(entry.slot);
    // The name bytes are taken from the volume and put back unchanged; renaming is left to
    // rename().
    ShortName name;
    std::memcpy(name.data(), p, 11);
    encode_short(p, name, entry);
    return store_slots(image, entry.slot, entry.slot);
}

// Lists where the file lies from its cluster number from onward; a start beyond the chain gives an
// empty list.
NTSTATUS FatVolume::extents(Request& r, const FatEntry& entry, std::uint64_t from, std::vector<FatExtent>& out) {
    out.clear();
    // Positions are given in clusters counted from the start of the volume, which works only if
    // the data area begins on a cluster multiple.
    if (geometry_.data_first_sector % geometry_.sectors_per_cluster)
        return STATUS_INVALID_DEVICE_REQUEST;
    Op op(*this, r);
    std::vector<std::uint32_t> clusters;
    const NTSTATUS status = chain(r, entry.first_cluster, clusters);
    if (!NT_SUCCESS(status)) return status;
    // With the data area at sector 64 and 8 sectors to a cluster, base is 8, so cluster 2 is at 8
    // and cluster 5 at 11.
    const std::uint64_t base = geometry_.data_first_sector / geometry_.sectors_per_cluster;
    for (std::uint64_t i = from; i < clusters.size(); ++i) {
        const std::uint64_t lcn = base + clusters[i] - 2;
        // Neighbouring clusters extend the last extent: in that layout chain 5, 6, 9 gives two
        // clusters at 11 and one at 15.
        if (!out.empty() && out.back().lcn + out.back().count == lcn) {
            ++out.back().count;
        } else {
            out.push_back(FatExtent{i, lcn, 1});
        }
    }
    return STATUS_SUCCESS;
}

// A label entry in the root folder wins over the one from the boot sector. If the root cannot be
// read the boot sector's label is used, so the call reports no error.
std::u16string FatVolume::label(Request& r) {
    Op op(*this, r);
    DirImage image;
    const char* raw = geometry_.label;
    std::string text;
    if (NT_SUCCESS(load_dir(r, 0, image))) {
        for (std::uint32_t i = 0; i < image.slots() && image.slot(i)[0]; ++i) {
            const std::uint8_t* p = image.slot(i);
            // Long-name slots have the label bit set as well and must be ruled out first.
            if (p[0] != 0xE5 && (p[11] & 0x3F) != fat_attr_long_name && (p[11] & fat_attr_label)) {
                text.assign(reinterpret_cast<const char*>(p), 11);
                break;
            }
        }
    }
    if (text.empty()) text.assign(raw, 11);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    // This text is what formatters write for a volume without a label, so it comes back as an
    // empty one.
    if (text == "NO NAME") text.clear();
    return std::u16string(text.begin(), text.end());
}

}  // namespace machine
