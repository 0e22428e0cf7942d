// Loading a key map file over the built-in layout, and whether a character
// or a password can be typed with what is loaded.

#include "manager/key_map.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "datastore/file_handle.h"
#include "manager/key_map_tables.h"
#include "win32/files.h"

namespace {

using vxlx::key_map::Composition;
using vxlx::key_map::DeadKey;

// Reads until `size` bytes came or the file ends; returns how many came.
DWORD read_up_to(HANDLE file, void* buffer, DWORD size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    DWORD done = 0;
    while (done < size) {
        DWORD read = 0;
        if (!ReadFile(file, bytes + done, size - done, &read, nullptr) || read == 0) break;
        done += read;
    }
    return done;
}

bool header_accepted(const VXLX_key_map_file_header& header) {
    const unsigned major = header.version >> 8;
    return std::memcmp(header.magic, VXLX_KEY_MAP_MAGIC, sizeof header.magic) == 0 &&
           (major == 1 || major == 2);
}

// Whether the file holds every entry its counts promise after the header.
bool entries_present(HANDLE file, const VXLX_key_map_file_header& header) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return false;
    const std::uint64_t bytes = static_cast<std::uint64_t>(size.QuadPart);
    const std::uint64_t after_header = bytes > sizeof header ? bytes - sizeof header : 0;
    std::uint64_t promised = 0;
    for (const std::uint16_t count : header.counts) promised += count * sizeof(VXLX_key_entry);
    return after_header >= promised;
}

// Reads one table of `count` entries; false when the file ends first.
// Memory running out leaves the table absent and skips its entries.
bool read_table(HANDLE file, std::uint16_t count, std::vector<VXLX_key_entry>& table) {
    const DWORD bytes = DWORD(count) * sizeof(VXLX_key_entry);
    try {
        table.resize(count);
    } catch (const std::bad_alloc&) {
        table.clear();
        LARGE_INTEGER distance{};
        distance.QuadPart = bytes;
        return SetFilePointerEx(file, distance, nullptr, FILE_CURRENT) != FALSE;
    }
    return read_up_to(file, table.data(), bytes) == bytes;
}

bool types(std::span<const VXLX_key_entry> table, WCHAR character) {
    return std::any_of(table.begin(), table.end(),
                       [character](const VXLX_key_entry& e) { return e.value == character; });
}

// Whether `loaded` puts virtual key `vk` on a scan code that `built_in`
// gives it too.
bool placed_alike(std::span<const VXLX_key_entry> built_in,
                  std::span<const VXLX_key_entry> loaded, std::uint16_t vk) {
    for (const VXLX_key_entry& ours : built_in) {
        if (ours.value != vk) continue;
        for (const VXLX_key_entry& theirs : loaded)
            if (theirs.key == ours.key && theirs.value == vk) return true;
    }
    return false;
}

bool is_high_surrogate(WCHAR c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(WCHAR c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

DWORD VXLX_key_map::load_key_map(const WCHAR* path) {
    loaded_.reset();
    built_in_.reset();
    if (!path) {
        make_built_in_set();
        return 1;
    }
    datastore::FileHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return 0;
    VXLX_key_map_file_header header{};
    read_up_to(file.get(), &header, sizeof header);
    // Entries the file does not hold would be read as whatever the buffer
    // held; such a map is refused whole.
    if (!header_accepted(header) || !entries_present(file.get(), header)) return 0;

    auto set = std::make_unique<VXLX_key_table_set>();
    set->flags = header.flags;
    std::vector<VXLX_key_entry>* tables[] = {&set->a, &set->b, &set->c, &set->d};
    for (std::size_t i = 0; i < 4; ++i)
        if (!read_table(file.get(), header.counts[i], *tables[i])) return 0;
    loaded_ = std::move(set);
    make_built_in_set();
    return 1;
}

// The built-in layout keeps a key's character only where the loaded table A
// puts that key on the scan code the built-in table A does: elsewhere the
// loaded layout has another character on the key, and the fallback must not
// claim it.
void VXLX_key_map::make_built_in_set() {
    namespace tables = vxlx::key_map;
    auto set = std::make_unique<VXLX_key_table_set>();
    const auto copy = [](std::span<const VXLX_key_entry> from, std::vector<VXLX_key_entry>& to) {
        to.assign(from.begin(), from.end());
    };
    copy(tables::built_in_scan_codes(), set->a);
    copy(tables::built_in_plain(), set->b);
    copy(tables::built_in_shift(), set->c);
    copy(tables::built_in_altgr(), set->d);
    if (loaded_ && !loaded_->a.empty()) {
        for (std::vector<VXLX_key_entry>* table : {&set->b, &set->c, &set->d})
            for (VXLX_key_entry& entry : *table)
                if (!placed_alike(set->a, loaded_->a, entry.key)) entry.value = 0;
    }
    built_in_ = std::move(set);
}

bool VXLX_key_map::set_types(const VXLX_key_table_set& set, WCHAR character) {
    if (types(set.b, character)) return true;
    if (set.flags & VXLX_KEY_MAP_PLAIN_ONLY) return false;
    return types(set.c, character) || types(set.d, character);
}

DWORD VXLX_key_map::can_type_char(WCHAR character) const {
    if (character == 0) return 0;
    if (loaded_ && set_types(*loaded_, character)) return 1;
    if (built_in_ && set_types(*built_in_, character)) return 1;
    if (!loaded_ || loaded_->flags == 0) return 0;
    const std::span<const Composition> rows = vxlx::key_map::compositions();
    for (const DeadKey& dead : vxlx::key_map::dead_keys()) {
        if ((loaded_->flags & dead.bit) == 0) continue;
        for (const Composition& row : rows)
            if (row.accent == dead.accent && row.composed == character) return 1;
    }
    return 0;
}

DWORD VXLX_key_map::can_type_password(const WCHAR* password) const {
    if (!password) return 0;
    for (const WCHAR* p = password; *p != 0; ++p) {
        if (is_high_surrogate(p[0]) && is_low_surrogate(p[1])) {
            if (!can_type_char(p[0]) || !can_type_char(p[1])) return 0;
            ++p;
            continue;
        }
        if (is_high_surrogate(*p) || is_low_surrogate(*p) || !can_type_char(*p)) return 0;
    }
    return 1;
}
