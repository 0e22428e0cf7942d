// ATTRIBS.DAT: opening with the bounded wait on sharing conflicts,
// the header check, the record walk and the low-level reads and writes.
// Allocation, freeing and merging are in attribute_file_records.cpp.

#include "datastore/attribute_file.h"

#include "util/trace_scope_sink.h"
#include "vxlx/datastore_errors.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/time.h"

#include <algorithm>
#include <cstring>

namespace {

// A writer holds the file for the few milliseconds of its change; an opener
// it keeps out looks again soon, in pauses that grow to a few milliseconds,
// and gives up only when the writer held it for longer than any change takes.
constexpr DWORD first_pause_ms = 1;
constexpr DWORD longest_pause_ms = 8;
// Checked only after a failed attempt, so the file is tried at least once and the last pause can
// overrun the bound slightly.
constexpr DWORD wait_bound_ms = 10000;
constexpr DWORD zero_piece = 1024;
// A read-only open holds a file up to this size in memory; a larger one is
// walked on the disk, as a writable one is.
constexpr std::uint64_t held_bytes_limit = 1u << 20;

// Only these two errors are worth waiting out; others, such as a missing file, fail at once.
bool is_sharing_conflict(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

HANDLE open_when_free(const WCHAR* path, DWORD access) {
    const DWORD start = GetTickCount();
    // Pauses run 1, 2, 4, 8, 8 ms and so on.
    for (DWORD pause = first_pause_ms;; pause = std::min(pause * 2, longest_pause_ms)) {
        // Sharing only reads lets readers coexist, while a writer excludes readers and other
        // writers for as long as it has the file open.
        const HANDLE file = CreateFileW(path, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        const DWORD error = GetLastError();
        // The unsigned subtraction stays right when the tick counter wraps past zero between the
        // two readings.
        if (!is_sharing_conflict(error) || GetTickCount() - start >= wait_bound_ms) {
            VXLX_trace(0, "ATTRIBS.DAT not opened: error %u\n", unsigned(error));
            VXLX_throw(VXDS_E_ATTR_FILE_OPEN);
        }
        Sleep(pause);
    }
}

VXDS_attribute_header fresh_header() {
    VXDS_attribute_header header{};
    std::memcpy(header.signature, VXDS_ATTRIBUTE_SIGNATURE, sizeof header.signature);
    header.header_size = sizeof(VXDS_attribute_header);
    header.version = VXDS_ATTRIBUTE_VERSION;
    return header;
}

// An upper of 0 means no range: id 5 with upper 0 matches only 5, while id 5 with upper 9 matches
// 5 to 9, both ends included.
bool matches(DWORD record_id, DWORD id, DWORD upper) {
    if (id == VXDS_ANY_RECORD) return true;
    if (upper == 0) return record_id == id;
    return record_id >= id && record_id <= upper;
}

}  // namespace

VXLX_attribute_file::~VXLX_attribute_file() {
    close();
}

// Replaces an existing file and, unlike open, does not wait on a sharing conflict. After success
// the object is open for writing with no current record.
void VXLX_attribute_file::create(const WCHAR* path) {
    close();
    datastore::FileHandle file(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) VXLX_throw(VXDS_E_ATTR_FILE_CREATE);
    file_ = std::move(file);
    writable_ = true;
    header_ = fresh_header();
    try {
        write_at(0, &header_, sizeof header_);
        if (!FlushFileBuffers(file_.get())) VXLX_throw(VXDS_E_ATTR_FILE_WRITE);
    } catch (...) {
        // The handle was opened without delete sharing, so it must be closed before DeleteFileW
        // can remove the file with its incomplete header.
        file_.reset();
        writable_ = false;
        DeleteFileW(path);
        throw;
    }
    current_ = {};
}

void VXLX_attribute_file::open(const WCHAR* path, bool read_only) {
    close();
    const DWORD access = read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    file_ = datastore::FileHandle(open_when_free(path, access));
    writable_ = !read_only;
    try {
        // Comes before read_header, which then takes the header from memory if the file was small
        // enough to hold.
        if (read_only) load_contents();
        read_header();
    } catch (...) {
        // Cleared first so that close() does not flush a file this call never changed.
        writable_ = false;
        close();
        throw;
    }
    current_ = {};
}

// Can be called on a closed object. A failed flush is not reported, since the function cannot
// throw.
void VXLX_attribute_file::close() noexcept {
    if (file_.valid() && writable_) FlushFileBuffers(file_.get());
    file_.reset();
    writable_ = false;
    held_ = false;
    // The old bytes move to a temporary that is destroyed at the end of this statement.
    vxlx::SecureBytes().swap(contents_);
    current_ = {};
}

// One read for the whole file: a status request walks its records several
// times, and each read on the disk is a request to the file system.
void VXLX_attribute_file::load_contents() {
    const std::uint64_t length = size();
    // Leaves held_ false, so later reads go to the disk. A file of exactly 1 MiB is still held.
    if (length > held_bytes_limit) return;
    vxlx::SecureBytes bytes(static_cast<std::size_t>(length));
    if (length != 0) {
        seek(0);
        DWORD read = 0;
        if (!ReadFile(file_.get(), bytes.data(), DWORD(length), &read, nullptr) || read != length)
            VXLX_throw(VXDS_E_ATTR_FILE_READ);
    }
    // Set only after a complete read, so held_ never stands for partial contents.
    contents_ = std::move(bytes);
    held_ = true;
}

void VXLX_attribute_file::read_header() {
    VXDS_attribute_header header{};
    DWORD read = 0;
    if (held_) {
        // A file shorter than the header gives a short count here, which the check below reports
        // as a bad header, not a read error.
        read = DWORD(std::min<std::size_t>(sizeof header, contents_.size()));
        std::memcpy(&header, contents_.data(), read);
    } else {
        seek(0);
        if (!ReadFile(file_.get(), &header, sizeof header, &read, nullptr)) {
            VXLX_throw(VXDS_E_ATTR_FILE_READ);
        }
    }
    // A header_size larger than this struct is accepted; the walk starts at header_size and so
    // steps over the extra bytes.
    if (read != sizeof header ||
        std::memcmp(header.signature, VXDS_ATTRIBUTE_SIGNATURE, sizeof header.signature) != 0 ||
        header.header_size < sizeof header) {
        VXLX_throw(VXDS_E_ATTR_FILE_HEADER);
    }
    // Only the high byte of the low word decides: 0x0105 passes as 0x0100, while 0x0200 is
    // refused.
    if ((header.version & 0xFF00) > 0x0100) VXLX_throw(VXDS_E_ATTR_FILE_VERSION);
    header_ = header;
}

void VXLX_attribute_file::check_open() const {
    if (!file_.valid()) VXLX_throw(VXDS_E_ATTR_FILE_CLOSED);
}

// --- the walk ---

VXLX_attribute_file::Record VXLX_attribute_file::read_record(std::uint64_t offset,
                                                             std::uint64_t file_size) {
    // Callers pass an offset below file_size, so the subtraction cannot wrap.
    if (file_size - offset < sizeof(VXDS_record_header)) VXLX_throw(VXDS_E_ATTR_FILE_READ);
    VXDS_record_header header{};
    read_at(offset, &header, sizeof header);
    const Record record{offset, header.id, header.capacity, header.length};
    // A record reaching past the end of the file, or with more data than capacity, raises an error
    // instead of quietly ending the walk.
    if (record.next() > file_size || header.length > header.capacity) {
        VXLX_throw(VXDS_E_ATTR_FILE_READ);
    }
    return record;
}

// Moves current_ only on a match; after a failed search the previous record stays current.
bool VXLX_attribute_file::find_from(std::uint64_t offset, DWORD id, DWORD upper) {
    const std::uint64_t file_size = size();
    while (offset < file_size) {
        const Record record = read_record(offset, file_size);
        if (matches(record.id, id, upper)) {
            current_ = record;
            return true;
        }
        offset = record.next();
    }
    return false;
}

bool VXLX_attribute_file::find_first(DWORD id, DWORD upper) {
    check_open();
    if (size() <= header_.header_size) return false;
    return find_from(header_.header_size, id, upper);
}

bool VXLX_attribute_file::find_next(DWORD id, DWORD upper) {
    check_open();
    // Offset 0 belongs to the file header, so it can mark "no current record", and the search then
    // starts at the first one.
    const std::uint64_t from = current_.offset == 0 ? header_.header_size : current_.next();
    return find_from(from, id, upper);
}

// Leaves current_ alone, so it can be called in the middle of a find_next loop. One damaged record
// makes the whole call throw.
std::vector<VXLX_attribute_file::Record> VXLX_attribute_file::all_records() {
    check_open();
    std::vector<Record> records;
    const std::uint64_t file_size = size();
    for (std::uint64_t offset = header_.header_size; offset < file_size;) {
        records.push_back(read_record(offset, file_size));
        offset = records.back().next();
    }
    return records;
}

DWORD VXLX_attribute_file::read(void* buffer, DWORD size) {
    check_open();
    // A small buffer gets the start of the data: with 10 bytes stored and size 4, 4 are copied and
    // 4 returned. The rest is not reported.
    const DWORD count = std::min(size, current_.length);
    if (count != 0) read_at(current_.offset + sizeof(VXDS_record_header), buffer, count);
    return count;
}

// --- low level ---

void VXLX_attribute_file::seek(std::uint64_t offset) {
    check_open();
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    // Reported as a read error even when the seek was made for a write.
    if (!SetFilePointerEx(file_.get(), distance, nullptr, FILE_BEGIN)) {
        VXLX_throw(VXDS_E_ATTR_FILE_READ);
    }
}

void VXLX_attribute_file::read_at(std::uint64_t offset, void* buffer, DWORD size) {
    if (held_) {
        // The offset is tested first so the subtraction cannot wrap. With 100 bytes held, offset
        // 90 and size 16, only 10 remain and the call throws.
        if (offset > contents_.size() || contents_.size() - offset < size)
            VXLX_throw(VXDS_E_ATTR_FILE_READ);
        if (size != 0) std::memcpy(buffer, contents_.data() + offset, size);
        return;
    }
    seek(offset);
    DWORD read = 0;
    if (!ReadFile(file_.get(), buffer, size, &read, nullptr) || read != size) {
        VXLX_throw(VXDS_E_ATTR_FILE_READ);
    }
}

// Goes straight to the disk without updating contents_, which is filled only by read-only opens.
void VXLX_attribute_file::write_at(std::uint64_t offset, const void* data, DWORD size) {
    seek(offset);
    DWORD written = 0;
    if (!WriteFile(file_.get(), data, size, &written, nullptr) || written != size) {
        VXLX_throw(VXDS_E_ATTR_FILE_WRITE);
    }
}

void VXLX_attribute_file::zero_fill(std::uint64_t offset, std::uint64_t count) {
    static const std::uint8_t zeros[zero_piece] = {};
    while (count != 0) {
        // A count of 2500 is written as 1024, 1024 and 452 bytes; a failure part way leaves the
        // earlier pieces written.
        const DWORD piece = DWORD(std::min<std::uint64_t>(count, zero_piece));
        write_at(offset, zeros, piece);
        offset += piece;
        count -= piece;
    }
}

std::uint64_t VXLX_attribute_file::size() {
    check_open();
    // Keeps the walk's limit in step with the bytes read_at serves from memory.
    if (held_) return contents_.size();
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(file_.get(), &value) || value.QuadPart < 0) {
        VXLX_throw(VXDS_E_ATTR_FILE_READ);
    }
    return std::uint64_t(value.QuadPart);
}
