/*
 * Builds inputs for datastore tests and checks results from outside the store. An image is
 * assembled bottom up: put_u32 lays down little-endian fields, record_bytes joins them with a
 * record's data, and attribs_image puts the default header in front. A test can write such an
 * image over a file of the StoreFixture's store with write_bytes, or read what the store wrote
 * with file_bytes. Nothing here validates an image, so damaged ones can be made by filling Rec by
 * hand.
 */
#pragma once
// What the datastore tests share: a store created in a throw-away machine
// folder over the host double, raw file access by real path, and builders
// of ATTRIBS.DAT images record by record.

#include "support/host_double.h"
#include "support/temp_machine.h"
#include "vxlx/datastore.h"
#include "vxlx/error.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace datastore_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, so a missing file and an empty one look
    // the same here.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void put_u32(Bytes& out, std::uint32_t value) {
    // The lowest byte goes first: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

// The code a call threw, 0 when it returned.
template <class Body>
std::uint32_t code_of(Body&& body) {
    try {
        body();
        return 0;
    } catch (const VXLX_error& error) {
        return error.code();
    }
}

// One record of an ATTRIBS.DAT image; `data` holds the whole capacity.
struct Rec {
    std::uint32_t id, capacity, length;
    Bytes data;
};

// A capacity below the value's length, including the default 0, is raised to that length. For
// example, three bytes with capacity 8 give length 3 and data of those bytes followed by five
// zeros.
inline Rec used(std::uint32_t id, Bytes value, std::uint32_t capacity = 0) {
    const auto length = std::uint32_t(value.size());
    if (capacity < length) capacity = length;
    value.resize(capacity, 0);
    return {id, capacity, length, value};
}

inline Rec free_rec(std::uint32_t capacity) {
    return {0, capacity, 0, Bytes(capacity, 0)};
}

// The arguments change only the stored fields. The header stays 12 bytes long, 8 of tag and 2 each
// for size and version, so a test can make it claim a wrong size.
inline Bytes header_bytes(std::uint16_t header_size = 12, std::uint16_t version = 0x0100) {
    Bytes out{'V', 'x', 'D', 's', 'A', 't', 'r', 0};
    out.push_back(std::uint8_t(header_size));
    out.push_back(std::uint8_t(header_size >> 8));
    out.push_back(std::uint8_t(version));
    out.push_back(std::uint8_t(version >> 8));
    return out;
}

inline Bytes record_bytes(const Rec& rec) {
    Bytes out;
    put_u32(out, rec.id);
    put_u32(out, rec.capacity);
    put_u32(out, rec.length);
    out.insert(out.end(), rec.data.begin(), rec.data.end());
    return out;
}

inline Bytes attribs_image(const std::vector<Rec>& records) {
    Bytes out = header_bytes();
    for (const Rec& rec : records) {
        const Bytes bytes = record_bytes(rec);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

inline Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    // The values wrap at 256: seed 1 gives 1, 8, 15 and so on, and index 37 gives 260, stored as
    // 4.
    for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(seed + 7 * i);
    return out;
}

// A machine folder with a created store under "store".
class StoreFixture {
public:
    StoreFixture() : store_(host_) {
        store_.create(folder().c_str());
        // Closing and opening again makes tests start from what create left on disk, not from its
        // state in memory.
        store_.close();
        store_.open(folder().c_str(), true);
    }

    std::u16string folder() const { return machine_.wide("store"); }
    std::filesystem::path path(const std::string& relative) const {
        return machine_.path("store") / relative;
    }
    std::u16string wide(const std::string& relative) const {
        return machine_.wide("store/" + relative);
    }

    HostDouble& host() { return host_; }
    VXLX_datastore& store() { return store_; }

private:
    // The order matters: store_ is built on host_, and destruction runs backwards, so the store
    // goes before the host and the folder.
    TempMachine machine_;
    HostDouble host_;
    VXLX_datastore store_;
};

}  // namespace datastore_test
