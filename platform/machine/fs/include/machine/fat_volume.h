#pragma once
// The FAT12/16/32 engine one mounted volume runs on: directories with long
// names, cluster chains in every FAT copy, file data, FSInfo. Each call has
// written every change back (both FATs, the directory entry, FSInfo) before
// it returns; the FAT and folder sectors it read are kept for the calls
// after it (fat_kept_sectors.h), file data is read from the volume each
// time. Freed clusters keep their bytes; clusters added by growing a file
// read as zeros. Chains are walked at most cluster-count steps, so a
// loop or a link past the FAT is STATUS_FILE_CORRUPT_ERROR, never a hang.
// Calls that only read (lookups, listings, reads, the label) may run side
// by side, each in a Request of its own; a call that changes the volume
// must run alone, as the file system's lock of the volume has it.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "machine/fat_kept_sectors.h"
#include "machine/fat_layout.h"
#include "machine/fat_names.h"
#include "nt/status.h"

namespace machine {

inline constexpr std::uint8_t fat_attr_read_only = 0x01;
inline constexpr std::uint8_t fat_attr_hidden = 0x02;
inline constexpr std::uint8_t fat_attr_system = 0x04;
inline constexpr std::uint8_t fat_attr_label = 0x08;
inline constexpr std::uint8_t fat_attr_directory = 0x10;
inline constexpr std::uint8_t fat_attr_archive = 0x20;
inline constexpr std::uint8_t fat_attr_long_name = 0x0F;

// One file or folder as its folder lists it, and where that listing is.
struct FatEntry {
    std::u16string name;        // the long name, else the short one
    std::u16string short_name;  // "NAME.EXT"
    std::uint8_t attributes = 0;
    std::uint32_t first_cluster = 0;
    std::uint32_t size = 0;
    std::int64_t creation = 0, last_access = 0, last_write = 0;  // 100 ns since 1601, UTC
    std::uint32_t dir = 0;         // the folder's id: its first cluster, 0 for the root
    std::uint32_t slot = 0;        // the short entry's index in that folder
    std::uint32_t first_slot = 0;  // the first long-name entry's index (= slot without)
    bool root = false;

    bool is_dir() const { return root || (attributes & fat_attr_directory); }
    // The id of this folder, for lookups inside it.
    std::uint32_t dir_id() const { return root ? 0 : first_cluster; }
};

// A run of a file's clusters: `vcn` is its first cluster's index in the file,
// `lcn` the cluster number from the volume's start in cluster units.
struct FatExtent {
    std::uint64_t vcn = 0;
    std::uint64_t lcn = 0;
    std::uint64_t count = 0;
};

class FatVolume {
public:
    using Clock = std::function<std::int64_t()>;

    // One request to the file system (an open walks a path, a listing loads
    // a folder): every call is made within one, and the FAT sectors read
    // within it are read once and forgotten when it ends. One caller's at a
    // time, on one volume.
    class Request {
    public:
        explicit Request(const FatVolume& volume) : volume_(&volume) {}
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

    private:
        friend class FatVolume;
        const FatVolume* volume_;
        std::map<std::uint32_t, std::vector<std::uint8_t>> sectors_;  // FAT sectors by index
        std::set<std::uint32_t> dirty_;  // changed by the call under way, not yet written
        std::uint32_t last_index_ = 0;   // the sector fat_sector gave last
        std::vector<std::uint8_t>* last_ = nullptr;
    };

    // Reads and checks the boot sector and counts the free clusters.
    // STATUS_UNRECOGNIZED_VOLUME when it is no FAT volume that fits.
    static NTSTATUS mount(SectorIo& io, std::uint64_t volume_sectors, Clock clock,
                          std::unique_ptr<FatVolume>& out);

    const FatGeometry& geometry() const { return geometry_; }
    std::uint32_t free_clusters() const { return free_count_; }
    std::u16string label(Request& r);

    // `path` is "\" or "\name\name..."; STATUS_OBJECT_NAME_NOT_FOUND for a
    // missing last name, STATUS_OBJECT_PATH_NOT_FOUND for a missing or
    // non-folder name on the way, STATUS_OBJECT_NAME_INVALID for a bad name.
    NTSTATUS lookup(Request& r, std::u16string_view path, FatEntry& out);
    NTSTATUS find(Request& r, std::uint32_t dir, std::u16string_view name, FatEntry& out);
    // Entries of a folder in directory order, "." and ".." left out.
    NTSTATUS list(Request& r, std::uint32_t dir, std::vector<FatEntry>& out);

    // A new empty file or folder (a folder gets its cluster with "." and "..").
    NTSTATUS create(Request& r, std::uint32_t dir, std::u16string_view name,
                    std::uint8_t attributes, FatEntry& out);
    // Frees the chain and the entry's slots.
    NTSTATUS remove(Request& r, const FatEntry& entry);
    // Moves the entry under `new_name` in folder `to`; the chain stays where it
    // is. The caller has removed any file it replaces.
    NTSTATUS rename(Request& r, FatEntry& entry, std::uint32_t to, std::u16string_view new_name);

    NTSTATUS read(Request& r, const FatEntry& entry, std::uint64_t offset, void* data,
                  std::uint32_t bytes, std::uint32_t& done);
    // Grows the file as needed; STATUS_DISK_FULL leaves it as it was.
    NTSTATUS write(Request& r, FatEntry& entry, std::uint64_t offset, const void* data,
                   std::uint32_t bytes, std::uint32_t& done);
    NTSTATUS set_size(Request& r, FatEntry& entry, std::uint64_t size);
    // Writes attributes, times, size and first cluster back to the entry.
    NTSTATUS store(Request& r, const FatEntry& entry);

    // The runs of the file's chain from cluster index `from`.
    // STATUS_INVALID_DEVICE_REQUEST when the data area is not cluster-aligned.
    NTSTATUS extents(Request& r, const FatEntry& entry, std::uint64_t from,
                     std::vector<FatExtent>& out);

    FatEntry root_entry() const;

    // The volume was written around the engine (a raw volume open): nothing
    // kept from before is trusted.
    void forget_kept() { io_.forget_all(); }

private:
    struct DirImage;
    class Op;

    FatVolume(SectorIo& io, const FatGeometry& g, Clock clock);
    NTSTATUS count_free();

    NTSTATUS fat_sector(Request& r, std::uint32_t index, std::vector<std::uint8_t>*& sector);
    NTSTATUS fat_get(Request& r, std::uint32_t cluster, std::uint32_t& value);
    NTSTATUS fat_set(Request& r, std::uint32_t cluster, std::uint32_t value);
    NTSTATUS commit(Request& r);
    NTSTATUS chain(Request& r, std::uint32_t first, std::vector<std::uint32_t>& out);
    NTSTATUS allocate(Request& r, std::uint32_t count, std::vector<std::uint32_t>& chain);
    NTSTATUS release(Request& r, const std::vector<std::uint32_t>& clusters);
    bool covers(const std::vector<std::uint32_t>& clusters, const FatEntry& entry) const;
    NTSTATUS resize_chain(Request& r, FatEntry& entry, std::vector<std::uint32_t>& clusters,
                          std::uint64_t bytes);

    NTSTATUS load_dir(Request& r, std::uint32_t dir, DirImage& image);
    NTSTATUS store_slots(DirImage& image, std::uint32_t first, std::uint32_t last);
    NTSTATUS free_slots(Request& r, DirImage& image, std::uint32_t count, std::uint32_t& at);
    void parse(const DirImage& image, std::vector<FatEntry>& out, bool keep_dots) const;
    NTSTATUS place(Request& r, DirImage& image, std::u16string_view name, FatEntry& entry);
    NTSTATUS zero_range(const std::vector<std::uint32_t>& clusters, std::uint64_t from,
                        std::uint64_t to);
    NTSTATUS zero_clusters(const std::vector<std::uint32_t>& clusters, std::size_t from);

    NTSTATUS transfer(const std::vector<std::uint32_t>& chain, std::uint64_t offset, void* data,
                      std::uint32_t bytes, bool writing);
    NTSTATUS span_io(std::uint64_t at, std::uint8_t* data, std::uint32_t bytes, bool writing);

    KeptSectors io_;
    FatGeometry geometry_;
    Clock clock_;
    std::uint32_t free_count_ = 0;
    std::uint32_t next_free_ = 2;
    bool fsinfo_dirty_ = false;
};

}  // namespace machine
