// Reader names: the multi-string walk, the name fields and the search for a
// cut name's full form.

#include "reader_names.h"

#include <algorithm>
#include <cstring>

// Reads the PC/SC reader list into separate names, cuts a name to fit a fixed field and finds the
// full name again from the cut one. The list goes through a fixed buffer and is split at its NULs,
// so "A", NUL, "B", NUL, NUL gives A and B. The search back is exact in case, while
// same_reader_name ignores the case of ASCII letters.
std::vector<std::string> split_reader_names(const char* names, std::size_t size) {
    std::vector<std::string> found;
    const char* const end = names + size;
    for (const char* name = names; name < end && *name != '\0';) {
        const char* stop = std::find(name, end, '\0');
        found.emplace_back(name, stop);
        name = stop == end ? end : stop + 1;
    }
    return found;
}

std::vector<std::string> list_reader_names(VXLX_pcsc_api& api, VXLX_scard_context context,
                                           std::uint32_t* result) {
    std::vector<char> names(VXRDR_READER_LIST_BYTES);
    std::uint32_t size = VXRDR_READER_LIST_BYTES;
    const std::uint32_t listed = api.list_readers(context, names.data(), &size);
    if (result) *result = listed;
    if (listed != VXLX_SCARD_S_SUCCESS) return {};
    // The size PC/SC reports is capped at the buffer, so the split cannot run past it.
    return split_reader_names(names.data(), std::min(size, VXRDR_READER_LIST_BYTES));
}

void copy_name_field(std::string_view name, char (&field)[VXRDR_NAME_CHARS]) {
    std::memset(field, 0, sizeof field);
    // A name carrying a NUL of its own ends there, as PC/SC reads it.
    name = name.substr(0, std::min(name.find('\0'), VXRDR_NAME_FIELD_CHARS));
    // At most 63 bytes are copied over the zeros, so the field's last byte stays the terminator.
    std::memcpy(field, name.data(), name.size());
}

std::optional<std::string> find_full_reader_name(std::string_view name,
                                                 const std::vector<std::string>& listed) {
    // An exact match comes first, so a reader whose name has exactly 63 characters is found even
    // when longer names begin with it.
    for (const std::string& candidate : listed) {
        if (candidate == name) return candidate;
    }
    // Only a name that fills the field can have been cut.
    if (name.size() < VXRDR_NAME_FIELD_CHARS) return std::nullopt;
    const std::string_view prefix = name.substr(0, VXRDR_NAME_FIELD_CHARS);
    std::optional<std::string> only;
    for (const std::string& candidate : listed) {
        if (!candidate.starts_with(prefix)) continue;
        // Two readers share the 63 characters: giving up is better than opening the wrong one.
        if (only) return std::nullopt;
        only = candidate;
    }
    return only;
}

bool same_reader_name(std::string_view a, std::string_view b) {
    auto fold = [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}
