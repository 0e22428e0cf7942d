#pragma once
// Names on a FAT volume: which long names are allowed, the 8.3 form and its
// checksum, the aliases made for names that do not fit 8.3, and
// case-insensitive comparison as the volume matches names.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace machine {

using ShortName = std::array<std::uint8_t, 11>;  // "NAME    EXT" as stored

inline constexpr std::size_t fat_max_name = 255;

// A name a file or folder may take: 1-255 characters, none below 0x20 nor
// any of \ / : * ? " < > |, not "." or "..", not ending in a space or dot.
bool valid_long_name(std::u16string_view name);

// The stored form of a name that is itself a plain upper-case 8.3 name
// (then no long-name entries are needed); false otherwise.
bool exact_short_name(std::u16string_view name, ShortName& out);

// "NAME.EXT" from the stored form (first byte 0x05 stands for 0xE5).
std::u16string short_name_text(const ShortName& name);

std::uint8_t short_name_checksum(const ShortName& name);

// The alias "BASIS~n.EXT" of a long name, for n from 1; the basis keeps at
// most 8 - (digits of n) - 1 characters.
ShortName alias_for(std::u16string_view long_name, unsigned n);

bool names_equal(std::u16string_view a, std::u16string_view b);
char16_t upcase(char16_t c);

}  // namespace machine
