#pragma once
// One open ATTRIBS.DAT: a 12-byte header and then records {u32 id, u32
// capacity, u32 length} each followed by `capacity` data bytes. Free records
// (id 0) are merged before every allocation and reused first fit (exact fit
// for lengths below 5, so small counters do not split large holes).
//
// Every failure is thrown as a datastore code. A record that runs past the end
// of the file or claims more length than capacity is damage
// (VXDS_E_ATTR_FILE_READ) and is never "repaired": the file stays as it was.
// Offsets are 64-bit so no capacity can wrap a walk. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "datastore/file_handle.h"
#include "vxlx/secure.h"
#include "win32/types.h"

#pragma pack(push, 1)
struct VXDS_attribute_header {
    char signature[8];          // "VxDsAtr" and a NUL
    std::uint16_t header_size;  // at least 12; records begin here
    std::uint16_t version;      // 0x0100; readers take a high byte up to 1
};
struct VXDS_record_header {
    std::uint32_t id;        // 0: free record
    std::uint32_t capacity;  // data bytes that follow
    std::uint32_t length;    // bytes of the capacity in use
};
#pragma pack(pop)
static_assert(sizeof(VXDS_attribute_header) == 12);
static_assert(offsetof(VXDS_attribute_header, header_size) == 8);
static_assert(offsetof(VXDS_attribute_header, version) == 10);
static_assert(sizeof(VXDS_record_header) == 12);

inline constexpr char VXDS_ATTRIBUTE_SIGNATURE[8] = "VxDsAtr";
inline constexpr std::uint16_t VXDS_ATTRIBUTE_VERSION = 0x0100;
// Matches every record, free ones included, in find_first/find_next.
inline constexpr DWORD VXDS_ANY_RECORD = 0xFFFFFFFF;

class VXLX_attribute_file {
public:
    VXLX_attribute_file() noexcept = default;
    // Closes (and flushes, when writable).
    ~VXLX_attribute_file();
    VXLX_attribute_file(const VXLX_attribute_file&) = delete;
    VXLX_attribute_file& operator=(const VXLX_attribute_file&) = delete;

    // A new, empty file (create-always), open for reading and writing and
    // flushed to disk before returning.
    void create(const WCHAR* path);
    // An existing file, shared for reading only: readers share it, a writer
    // has it alone. A file opened read-only is read whole at the open (no
    // writer can change it while it is held) and walked in memory. While another opener keeps it (a sharing or lock
    // violation) the open is tried again after pauses of 1 ms growing to
    // 8 ms, for up to 10 s of the platform's tick count; then, or on any other
    // failure, VXDS_E_ATTR_FILE_OPEN.
    void open(const WCHAR* path, bool read_only);
    // A writable file is flushed before the handle goes.
    void close() noexcept;
    bool is_open() const noexcept { return file_.valid(); }

    // Record walk: `id` VXDS_ANY_RECORD matches all; with `upper` 0 the id
    // must be equal (0 finds free records), else lie in id..upper. A match
    // becomes the current record.
    bool find_first(DWORD id, DWORD upper);
    bool find_next(DWORD id, DWORD upper);

    DWORD get_id() const noexcept { return current_.id; }
    DWORD get_length() const noexcept { return current_.length; }
    DWORD get_capacity() const noexcept { return current_.capacity; }
    // Reads min(size, length) data bytes of the current record; the count.
    DWORD read(void* buffer, DWORD size);

    // Rewrites the current record with `length` bytes, moving it to a new
    // record with the same id when it outgrows its capacity.
    void update(const void* data, DWORD length);
    // A new current record of `id` holding `data` (null: zeros).
    void allocate(DWORD id, const void* data, DWORD length);
    // Frees the current record and zeroes its data.
    void free_record();
    // Joins runs of free records and cuts a free tail off the file. The whole
    // file is checked first; damage changes nothing.
    void merge_free_records();

    // Low level.
    void seek(std::uint64_t offset);
    void read_at(std::uint64_t offset, void* buffer, DWORD size);
    void write_at(std::uint64_t offset, const void* data, DWORD size);
    void zero_fill(std::uint64_t offset, std::uint64_t count);
    std::uint64_t size();

private:
    struct Record {
        std::uint64_t offset = 0;  // 0: none (before the first record)
        DWORD id = 0;
        DWORD capacity = 0;
        DWORD length = 0;
        std::uint64_t next() const { return offset + sizeof(VXDS_record_header) + capacity; }
    };

    void check_open() const;
    void read_header();
    Record read_record(std::uint64_t offset, std::uint64_t file_size);
    bool find_from(std::uint64_t offset, DWORD id, DWORD upper);
    std::vector<Record> all_records();
    void write_record_header(std::uint64_t offset, DWORD id, DWORD capacity, DWORD length);
    void truncate_at(std::uint64_t offset);

    void load_contents();

    datastore::FileHandle file_;
    bool writable_ = false;
    // The whole file of a read-only open; empty (not held) otherwise.
    bool held_ = false;
    vxlx::SecureBytes contents_;
    Record current_;
    VXDS_attribute_header header_{};
};
