#pragma once
// The machine record: 1,846 bytes kept by the machine object of the datastore
// in two copies (encrypted and plain). The object stamps the magic and keeps
// the CRC-32 at offset 1712, computed over the whole record with that field
// zero; a reader refuses a record whose magic or CRC is wrong. The fields in
// between belong to the client manager.

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t VXLX_RECORD_MAGIC = 0x5B5B5B5B;

#pragma pack(push, 1)
struct VXLX_machine_record {
    std::uint32_t magic;            // VXLX_RECORD_MAGIC
    std::uint8_t fields[1708];      // the client manager's fields
    std::uint32_t crc;              // CRC-32 of the record with this field zero
    std::uint8_t crypt_table[130];  // the client manager's drive crypt table
};
#pragma pack(pop)
static_assert(sizeof(VXLX_machine_record) == 1846);
static_assert(offsetof(VXLX_machine_record, magic) == 0);
static_assert(offsetof(VXLX_machine_record, crc) == 1712);
static_assert(offsetof(VXLX_machine_record, crypt_table) == 1716);
