#pragma once
// The boot information record that the pre-boot side leaves in the machine
// object of the datastore (attribute 0x81400066, stored encrypted) after a
// user logged on at boot. The system reads the fields below and deletes the
// record; the writer (the pre-boot code or its stand-in) includes this header
// too, so the two cannot drift. The other bytes are the writer's own.

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t VXBI_RECORD_SIZE = 314;

inline constexpr std::size_t VXBI_VERSION_AT = 1;
inline constexpr std::uint8_t VXBI_VERSION = 1;

// "VaultrixBootInf" with its NUL.
inline constexpr std::size_t VXBI_SIGNATURE_AT = 34;
inline constexpr std::array<std::uint8_t, 16> VXBI_SIGNATURE = {
    'V', 'a', 'u', 'l', 't', 'r', 'i', 'x', 'B', 'o', 'o', 't', 'I', 'n', 'f', 0};

// u32, little-endian: the datastore id of the user who logged on.
inline constexpr std::size_t VXBI_USER_ID_AT = 54;

static_assert(VXBI_SIGNATURE_AT + VXBI_SIGNATURE.size() <= VXBI_USER_ID_AT &&
              VXBI_USER_ID_AT + 4 <= VXBI_RECORD_SIZE);
