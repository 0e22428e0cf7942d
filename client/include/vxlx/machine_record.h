#pragma once
// The machine record: 1,846 bytes kept by the machine object of the datastore
// in two copies (encrypted and plain). The object stamps the magic and keeps
// the CRC-32 at offset 1712, computed over the whole record with that field
// zero; a reader refuses a record whose magic or CRC is wrong. The fields in
// between belong to the client manager, and the service's crypt worker and
// boot code updater read them too.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "vxlx/crypt_letter.h"
#include "vxlx/record_magic.h"

// The only version the client manager reads or writes.
inline constexpr std::uint32_t VXLX_MACHINE_RECORD_VERSION = 2;

// Capacities of the two texts, in bytes (store_text form).
inline constexpr std::size_t VXLX_MACHINE_FIRST_TEXT_BYTES = 1000;
inline constexpr std::size_t VXLX_MACHINE_SECOND_TEXT_BYTES = 500;

// Removable-drive policy (removable_policy); other values leave removable
// drives' entries as the crypt table says.
inline constexpr std::uint8_t VXLX_REMOVABLE_LEAVE_CLEAR = 0;
inline constexpr std::uint8_t VXLX_REMOVABLE_ENCRYPT_WHOLE = 2;

#pragma pack(push, 1)
struct VXLX_machine_record {
    std::uint32_t magic;            // VXLX_RECORD_MAGIC
    std::uint32_t mid;              // machine id, 0 until store_machine_id
    std::uint32_t dbid;             // datastore id, 0 until store_machine_id
    std::uint8_t reserved_12[8];
    std::uint32_t value_20;         // 0x00040401 at creation; not read
    std::uint8_t reserved_24[12];
    std::uint32_t value_36;         // 2 at creation; not read
    std::uint32_t key_bits;         // key size of the algorithm, in bits
    std::uint32_t value_44;         // 1 at creation; not read
    std::uint32_t value_48;         // 0 at creation; not read
    std::uint8_t first_text[VXLX_MACHINE_FIRST_TEXT_BYTES];    // store_text form
    std::uint8_t second_text[VXLX_MACHINE_SECOND_TEXT_BYTES];  // store_text form
    std::uint32_t value_1552[2];    // 0 at creation; not read
    std::uint32_t creation_time;    // seconds since 1992-01-01, local time
    std::uint32_t value_1564;       // 2 at creation; not read
    std::uint32_t value_1568;       // 0 at creation; not read
    std::uint32_t activated;        // 0 while deactivating
    std::uint32_t value_1576[3];    // 0 at creation; not read
    std::uint32_t version;          // VXLX_MACHINE_RECORD_VERSION
    std::uint8_t reserved_1592[15];
    std::uint8_t removable_policy;  // VXLX_REMOVABLE_*
    std::uint8_t reserved_1608[104];
    std::uint32_t crc;              // CRC-32 of the record with this field zero
    VXLX_crypt_letter crypt_table[VXLX_CRYPT_LETTER_COUNT];  // the drive crypt table
};
#pragma pack(pop)
static_assert(std::endian::native == std::endian::little, "records are stored little-endian");
static_assert(sizeof(VXLX_machine_record) == 1846);
static_assert(offsetof(VXLX_machine_record, magic) == 0);
static_assert(offsetof(VXLX_machine_record, mid) == 4);
static_assert(offsetof(VXLX_machine_record, dbid) == 8);
static_assert(offsetof(VXLX_machine_record, value_20) == 20);
static_assert(offsetof(VXLX_machine_record, value_36) == 36);
static_assert(offsetof(VXLX_machine_record, key_bits) == 40);
static_assert(offsetof(VXLX_machine_record, value_44) == 44);
static_assert(offsetof(VXLX_machine_record, first_text) == 52);
static_assert(offsetof(VXLX_machine_record, second_text) == 1052);
static_assert(offsetof(VXLX_machine_record, value_1552) == 1552);
static_assert(offsetof(VXLX_machine_record, creation_time) == 1560);
static_assert(offsetof(VXLX_machine_record, value_1564) == 1564);
static_assert(offsetof(VXLX_machine_record, activated) == 1572);
static_assert(offsetof(VXLX_machine_record, version) == 1588);
static_assert(offsetof(VXLX_machine_record, removable_policy) == 1607);
static_assert(offsetof(VXLX_machine_record, reserved_1608) == 1608);
static_assert(offsetof(VXLX_machine_record, crc) == 1712);
static_assert(offsetof(VXLX_machine_record, crypt_table) == 1716);
static_assert(sizeof(VXLX_machine_record::crypt_table) == 130);
