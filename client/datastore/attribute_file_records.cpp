// Record allocation in ATTRIBS.DAT: merging runs of free records, first-fit
// placement with splitting, in-place updates and freeing. Data bytes past a
// record's length are kept zero so that freed keys do not linger in the file.

#include "datastore/attribute_file.h"

#include "vxlx/datastore_errors.h"
#include "vxlx/error.h"
#include "win32/files.h"

#include <optional>

namespace {

constexpr DWORD record_header_size = sizeof(VXDS_record_header);
// Below this length only a free record of exactly the length is reused.
constexpr DWORD exact_fit_below = 5;
// More spare bytes than this are split off as a free record of their own.
constexpr DWORD max_kept_spare = 15;

}  // namespace

void VXLX_attribute_file::write_record_header(std::uint64_t offset, DWORD id, DWORD capacity,
                                              DWORD length) {
    const VXDS_record_header header{id, capacity, length};
    write_at(offset, &header, sizeof header);
}

void VXLX_attribute_file::truncate_at(std::uint64_t offset) {
    seek(offset);
    if (!SetEndOfFile(file_.get())) VXLX_throw(VXDS_E_ATTR_FILE_WRITE);
}

// All records are read (and checked) before the first write, so a damaged
// file is left exactly as it was.
void VXLX_attribute_file::merge_free_records() {
    const std::vector<Record> records = all_records();
    std::optional<std::size_t> run_start;
    std::size_t run_length = 0;
    for (const Record& record : records) {
        if (record.id == 0) {
            if (!run_start) run_start = std::size_t(&record - records.data());
            ++run_length;
            continue;
        }
        if (run_start && run_length >= 2) {
            const std::uint64_t start = records[*run_start].offset;
            write_record_header(start, 0, DWORD(record.offset - start - record_header_size), 0);
        }
        run_start.reset();
        run_length = 0;
    }
    if (run_start) truncate_at(records[*run_start].offset);
    current_ = {};
}

void VXLX_attribute_file::allocate(DWORD id, const void* data, DWORD length) {
    merge_free_records();
    std::uint64_t place = size();
    DWORD capacity = length;
    for (const Record& record : all_records()) {
        if (record.id != 0) continue;
        const bool fits = length < exact_fit_below ? record.capacity == length
                                                   : record.capacity >= length;
        if (fits) {
            place = record.offset;
            capacity = record.capacity;
            break;
        }
    }
    if (capacity - length > max_kept_spare) {
        const std::uint64_t rest = place + record_header_size + length;
        write_record_header(rest, 0, capacity - length - record_header_size, 0);
        capacity = length;
    }
    write_record_header(place, id, capacity, length);
    const std::uint64_t data_offset = place + record_header_size;
    if (data != nullptr) {
        write_at(data_offset, data, length);
    } else {
        zero_fill(data_offset, length);
    }
    current_ = {place, id, capacity, length};
}

void VXLX_attribute_file::update(const void* data, DWORD length) {
    check_open();
    if (current_.offset == 0) VXLX_throw(VXDS_E_ATTR_FILE_READ);
    if (length > current_.capacity) {
        const DWORD id = current_.id;
        free_record();
        allocate(id, data, length);
        return;
    }
    const std::uint64_t data_offset = current_.offset + record_header_size;
    if (length != 0) write_at(data_offset, data, length);
    zero_fill(data_offset + length, current_.capacity - length);
    write_record_header(current_.offset, current_.id, current_.capacity, length);
    current_.length = length;
}

void VXLX_attribute_file::free_record() {
    check_open();
    if (current_.offset == 0) VXLX_throw(VXDS_E_ATTR_FILE_READ);
    write_record_header(current_.offset, 0, current_.capacity, 0);
    zero_fill(current_.offset + record_header_size, current_.capacity);
    current_.id = 0;
    current_.length = 0;
}
