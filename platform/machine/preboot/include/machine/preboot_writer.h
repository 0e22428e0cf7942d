#pragma once
// The pre-boot stand-in's record writer: builds the compact hook record for
// any known hook version and leaves it in one of the three places the INT
// 13h hook would: the driver's patch area, low memory or Int13Data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace machine::preboot {

struct EptEntry {
    std::uint8_t key_number = 0;   // 0: unused
    std::uint8_t disk_number = 0;  // 0 to 15
    std::uint32_t first = 0;
    std::uint32_t end = 0;  // exclusive
};

// What the hook hands over; fields the version's layout lacks are dropped.
struct HookValues {
    std::uint8_t major = 5;
    std::uint8_t minor = 0;
    std::uint8_t algorithm_id = 0;
    std::vector<std::uint8_t> key;  // at most 128 bytes are written
    std::uint8_t key_length = 0;
    std::vector<std::uint8_t> handover_block;  // at most 128 bytes
    std::uint8_t handover_length = 0;
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
    std::uint8_t byte_value = 0;
    std::uint16_t boot_flags_word = 0;
    std::uint8_t boot_flags_byte = 0;
    std::vector<EptEntry> ept;  // at most 13
};

// The compact record (3072 bytes); empty for a version no layout row has.
std::vector<std::uint8_t> build_record(const HookValues& values);

// Finds the nine marker blocks in the loaded driver's patch area by content
// and writes the record into the payloads of blocks 2 to 9. False (nothing
// written) when the blocks are not all there in order.
bool write_image_form(std::span<std::byte> patch_area, std::span<const std::uint8_t> record);

// Copies the record to `kb` KB into the low-memory window (0x90000 on).
// False when it does not fit.
bool write_low_memory_form(std::span<std::byte> low_memory, std::size_t kb,
                           std::span<const std::uint8_t> record);

// Finds the driver's Int13Data marker blocks by their generator words and
// overwrites each slot's first block with the record bytes its target names.
// False when no marker block is found.
bool write_int13data_form(std::span<std::uint8_t> value, std::span<const std::uint8_t> record);

}  // namespace machine::preboot
