#pragma once
// What the pre-boot stand-in's logon (vxpreboot-logon) hands the kernel host
// on its standard output, never through a file: the forms the hook flags ask
// for and the compact hook record. "VXPB", the forms byte, three zero bytes,
// the u32 little-endian record length, the record.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vxlx/secure.h"

namespace machine::preboot {

// The hook flags byte of Boot\HookFlags.dat read as forms (our table, the
// boot code's own choice): bit 0 image, bit 1 low memory, bit 2 Int13Data.
inline constexpr std::uint8_t form_image = 0x1;
inline constexpr std::uint8_t form_low_memory = 0x2;
inline constexpr std::uint8_t form_int13data = 0x4;
inline constexpr std::uint8_t form_mask = 0x7;

inline constexpr std::size_t output_header_size = 12;
inline constexpr std::size_t output_record_cap = 8192;

vxlx::SecureBytes encode_output(std::uint8_t forms, std::span<const std::uint8_t> record);

// False (nothing kept) unless `bytes` is exactly one output with at least
// one known form and a record of at most output_record_cap bytes.
bool parse_output(std::span<const std::uint8_t> bytes, std::uint8_t& forms,
                  vxlx::SecureBytes& record);

}  // namespace machine::preboot
