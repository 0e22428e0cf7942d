#pragma once
// The fixed values the driver shares with the pre-boot code (and its
// stand-in): the hook patch area's shape, leading bytes and nine image
// markers, the hook record's signature, and the Int13Data block markers and
// generator. Both sides include only this header, so they cannot drift.

#include <array>
#include <cstddef>
#include <cstdint>

// ---- hook patch area ------------------------------------------------------------

inline constexpr std::size_t VXHO_PATCH_AREA_SIZE = 5125;
inline constexpr std::size_t VXHO_FILL_START = 4;
inline constexpr std::size_t VXHO_FIRST_BLOCK = 368;
inline constexpr std::size_t VXHO_BLOCK_COUNT = 9;
inline constexpr std::size_t VXHO_BLOCK_SIZE = 512;
inline constexpr std::size_t VXHO_MARKER_SIZE = 128;
inline constexpr std::size_t VXHO_PAYLOAD_SIZE = 384;
inline constexpr std::size_t VXHO_TAIL_FILL = 148;
inline constexpr std::uint8_t VXHO_FILL_BYTE = 0x55;
inline constexpr std::uint16_t VXHO_PAYLOAD_WORD = 0x1234;
static_assert(VXHO_FIRST_BLOCK + VXHO_BLOCK_COUNT * VXHO_BLOCK_SIZE + VXHO_TAIL_FILL + 1 ==
              VXHO_PATCH_AREA_SIZE);

// The name under which the driver's image shows the area to its loader, so
// that the stand-in can patch it before the entry runs.
inline constexpr char VXDRV_PATCH_AREA_REGION[] = "hook_patch_area";

// The four bytes ahead of the fill; the driver never interprets them.
inline constexpr std::array<std::uint8_t, 4> VXHO_LEADING_BYTES = {0x56, 0x58, 0x48, 0x01};

// Marker i: a first byte of 0xA0 + i, then a xorshift stream seeded by i.
// None begins with the fill byte and no two are alike.
inline constexpr std::array<std::array<std::uint8_t, VXHO_MARKER_SIZE>, VXHO_BLOCK_COUNT>
    VXHO_MARKERS = [] {
        std::array<std::array<std::uint8_t, VXHO_MARKER_SIZE>, VXHO_BLOCK_COUNT> markers{};
        for (std::size_t i = 0; i < VXHO_BLOCK_COUNT; ++i) {
            std::uint32_t state = 0x9E3779B9u ^ static_cast<std::uint32_t>((i + 1) * 0x01000193u);
            markers[i][0] = static_cast<std::uint8_t>(0xA0 + i);
            for (std::size_t j = 1; j < VXHO_MARKER_SIZE; ++j) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                markers[i][j] = static_cast<std::uint8_t>(state >> 24);
            }
        }
        return markers;
    }();

// ---- hook record ----------------------------------------------------------------

inline constexpr std::size_t VXHO_SIGNATURE_OFFSET = 3;
inline constexpr std::size_t VXHO_SIGNATURE_SIZE = 16;
inline constexpr char VXHO_SIGNATURE[] = "$INT13SFVaultrix";  // 16 bytes and the zero
static_assert(sizeof VXHO_SIGNATURE == VXHO_SIGNATURE_SIZE + 1);
inline constexpr char VXHO_TAG[2] = {'v', 'x'};

// One row of the hook layout table: a version and the offset of each field
// in the compact record (0: the version has no such field).
struct VXHO_layout {
    std::uint8_t major;
    std::uint8_t minor;
    std::uint32_t tag, major_at, minor_at, reserved_a, reserved_b, algorithm_id, boot_key,
        handover_block, ept, boot_flags_word, key_length, handover_length, value1, value2,
        byte_value, boot_flags_byte;
};

// Copied as the pre-boot versions laid their records out; rows 2.x overlap
// on purpose (their hand-over block shares its offset with reserved B).
inline constexpr VXHO_layout VXHO_LAYOUTS[] = {
    {2, 0x10, 2328, 3048, 2330, 0, 2464, 0, 2336, 2464, 2469, 0, 0, 0, 0, 0, 0, 0},
    {2, 0x20, 2328, 3048, 2330, 0, 2464, 2466, 2336, 2464, 2469, 0, 0, 0, 0, 0, 0, 0},
    {2, 0x21, 2328, 3048, 2330, 0, 2464, 0, 2336, 2464, 2469, 0, 0, 0, 0, 0, 0, 0},
    {3, 0x06, 2564, 2707, 2566, 0, 0, 0, 2571, 2699, 2951, 2570, 0, 0, 0, 0, 0, 0},
    {3, 0x07, 2780, 2927, 2786, 0, 0, 0, 2791, 2919, 2949, 2790, 0, 0, 0, 0, 0, 0},
    {3, 0x10, 2636, 3067, 3066, 2926, 2925, 2907, 2647, 2775, 2949, 2646, 0, 0, 0, 0, 0, 0},
    {3, 0x20, 2636, 3067, 3066, 2926, 2925, 2907, 2647, 2775, 2949, 2646, 0, 0, 0, 0, 0, 0},
    {3, 0x30, 2636, 3067, 3066, 2926, 2925, 2907, 2647, 2775, 2949, 2646, 0, 0, 0, 0, 0, 0},
    {3, 0x50, 2636, 3067, 3066, 2926, 2925, 2907, 2647, 2775, 2949, 2646, 0, 0, 0, 0, 0, 0},
    {4, 0x00, 2636, 3067, 3066, 2926, 2925, 2907, 2647, 2775, 2949, 2646, 0, 0, 0, 0, 0, 0},
    {4, 0x10, 2636, 3067, 3066, 2926, 2925, 2907, 2647, 2775, 2949, 2646, 0, 0, 0, 0, 0, 0},
    {4, 0x20, 2636, 3067, 3066, 2926, 2925, 2907, 2647, 2775, 2949, 2646, 0, 0, 0, 0, 0, 0},
    {5, 0x00, 2048, 2050, 2051, 0, 0, 2065, 2070, 2199, 0, 2056, 2069, 2198, 2327, 2331, 2335, 2060},
    {5, 0x02, 2048, 2050, 2051, 0, 0, 2065, 2070, 2199, 0, 2056, 2069, 2198, 2327, 2331, 2335, 2060},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// ---- Int13Data ------------------------------------------------------------------

inline constexpr std::size_t VXHO_INT13DATA_SIZE = 6144;
inline constexpr std::size_t VXHO_INT13DATA_SLOTS = 12;
inline constexpr std::size_t VXHO_INT13DATA_SLOT_SIZE = 512;
inline constexpr std::size_t VXHO_INT13DATA_BLOCK_SIZE = 128;
inline constexpr std::size_t VXHO_INT13DATA_RECORD_SIZE = 384;
inline constexpr std::size_t VXHO_INT13DATA_RECORD_BYTES = 378;
inline constexpr std::size_t VXHO_INT13DATA_MAX_TARGET = 4747;
inline constexpr std::uint32_t VXHO_INT13DATA_BLOCK_MARK = 0x5b5b5b5b;
inline constexpr std::uint32_t VXHO_INT13DATA_RECORD_MARK = 0x5c5c5c5c;
inline constexpr std::size_t VXHO_GENERATOR_WORDS = 61;
inline constexpr std::uint16_t VXHO_GENERATOR_START = 0x7A3C;
inline constexpr std::uint16_t VXHO_GENERATOR_CONSTANT = 0xB4E1;

// The 61 generator words every Int13Data marker block carries.
inline constexpr std::array<std::uint16_t, VXHO_GENERATOR_WORDS> VXHO_GENERATOR = [] {
    std::array<std::uint16_t, VXHO_GENERATOR_WORDS> words{};
    std::uint16_t state = VXHO_GENERATOR_START;
    std::uint16_t n = VXHO_GENERATOR_WORDS;
    for (auto& word : words) {
        state = static_cast<std::uint16_t>((state >> 1) | (state << 15));
        state = static_cast<std::uint16_t>((state ^ VXHO_GENERATOR_CONSTANT) + n);
        word = state;
        --n;
    }
    return words;
}();
