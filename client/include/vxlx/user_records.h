#pragma once
// The two fixed records a datastore user stores for its token module: the
// time record (when the state and the token data last changed) and the
// sealed record (a payload the user encrypts under its own object key).

#include <bit>
#include <cstddef>
#include <cstdint>

#include "vxlx/token_user.h"

#pragma pack(push, 1)
// Times are seconds since 1992-01-01; the UTC copies are 0 unless the host's
// flag bit 0 is set.
struct VXUSER_time_record {
    std::uint32_t state_time;         // local time of the last set_state kind 1
    std::uint32_t token_data_time;    // local time of the last stamped token data write
    std::uint32_t state_time_utc;
    std::uint32_t token_data_time_utc;
    std::uint8_t kept[8];             // carried as stored
};

struct VXUSER_sealed_record {
    std::uint32_t size;               // always 1598
    std::uint16_t kind;
    std::uint8_t payload[1592];
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");
static_assert(sizeof(VXUSER_time_record) == VXTOK_TIME_RECORD_SIZE);
static_assert(sizeof(VXUSER_time_record) == 24);
static_assert(offsetof(VXUSER_time_record, token_data_time) == 4);
static_assert(offsetof(VXUSER_time_record, state_time_utc) == 8);
static_assert(offsetof(VXUSER_time_record, token_data_time_utc) == 12);
static_assert(offsetof(VXUSER_time_record, kept) == 16);
static_assert(sizeof(VXUSER_sealed_record) == VXTOK_SEALED_RECORD_SIZE);
static_assert(sizeof(VXUSER_sealed_record) == 1598);
static_assert(offsetof(VXUSER_sealed_record, kind) == 4);
static_assert(offsetof(VXUSER_sealed_record, payload) == 6);

// Kind 1 seals only the head of the payload, with random bytes near its end.
inline constexpr std::uint16_t VXUSER_SEALED_KIND_SHORT = 1;
inline constexpr std::size_t VXUSER_SEALED_SHORT_BYTES = 212;
inline constexpr std::size_t VXUSER_SEALED_SHORT_RANDOM_AT = 196;
inline constexpr std::size_t VXUSER_SEALED_SHORT_RANDOM_BYTES = 16;
// Every other kind seals the whole payload: random bytes first, CRC-32 last.
inline constexpr std::size_t VXUSER_SEALED_RANDOM_BYTES = 32;
inline constexpr std::size_t VXUSER_SEALED_CRC_AT = 1588;
static_assert(VXUSER_SEALED_CRC_AT + 4 == sizeof(VXUSER_sealed_record::payload));
