// The key map file builder.

#include "support/key_map_file.h"

#include <algorithm>
#include <cstring>

std::string KeyMapFile::bytes() const {
    VXLX_key_map_file_header header{};
    // The terminator is copied when it fits, and a longer magic is cut at the field's size. The
    // header starts zeroed, so a shorter magic leaves zeros behind it.
    std::memcpy(header.magic, magic.c_str(), std::min(magic.size() + 1, sizeof header.magic));
    header.version = version;
    header.flags = flags;
    const std::vector<VXLX_key_entry>* tables[] = {&a, &b, &c, &d};
    // A set count wins over the table's size, so a test can write a header that says 5 above a
    // table of 2 entries.
    for (std::size_t i = 0; i < 4; ++i)
        header.counts[i] = counts[i].value_or(static_cast<std::uint16_t>(tables[i]->size()));
    std::string out(reinterpret_cast<const char*>(&header), sizeof header);
    for (const auto* table : tables)
        out.append(reinterpret_cast<const char*>(table->data()),
                   table->size() * sizeof(VXLX_key_entry));
    return out;
}
