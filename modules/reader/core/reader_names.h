#pragma once
// Reader names: the PC/SC list read into names, the 64-byte name fields of
// the module's records, and the way back from a field to the full name.
// Names are narrow. A field holds at most 63 characters and a terminator,
// so a longer name travels cut and is found again in the list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcsc_api.h"
#include "vxlx/reader.h"

inline constexpr std::size_t VXRDR_NAME_FIELD_CHARS = VXRDR_NAME_CHARS - 1;

// The reader list's fixed room, as the module has always asked for it.
inline constexpr std::uint32_t VXRDR_READER_LIST_BYTES = 4096;

// The names of a multi-string of `size` bytes, up to its empty name or its
// end; a last name without its terminator ends with the bytes.
std::vector<std::string> split_reader_names(const char* names, std::size_t size);

// The readers PC/SC lists on `context`; *result is the PC/SC result (a
// failure gives no names).
std::vector<std::string> list_reader_names(VXLX_pcsc_api& api, VXLX_scard_context context,
                                           std::uint32_t* result = nullptr);

// At most 63 characters of `name`, zero-padded to the field's 64 bytes.
void copy_name_field(std::string_view name, char (&field)[VXRDR_NAME_CHARS]);

// The listed name a field's text stands for: the one equal to it, else the
// only one starting with its first 63 characters when it has 63 or more.
// Nullopt for none or several.
std::optional<std::string> find_full_reader_name(std::string_view name,
                                                 const std::vector<std::string>& listed);

// Equal ignoring the case of ASCII letters, as PC/SC compares reader names.
bool same_reader_name(std::string_view a, std::string_view b);
