#pragma once
// The reader module's error codes (family 0xE007) and the mapping of PC/SC
// results onto them.

#include <cstdint>

inline constexpr std::uint32_t VXRDR_ERROR_UNKNOWN_RESULT = 0xE0070005;
inline constexpr std::uint32_t VXRDR_ERROR_NO_CONTEXT = 0xE0070006;
inline constexpr std::uint32_t VXRDR_ERROR_INVALID = 0xE0070007;
inline constexpr std::uint32_t VXRDR_ERROR_NO_READER = 0xE0070008;
inline constexpr std::uint32_t VXRDR_ERROR_TIMEOUT = 0xE0070009;
inline constexpr std::uint32_t VXRDR_ERROR_SHARING = 0xE007000A;
inline constexpr std::uint32_t VXRDR_ERROR_NO_CARD = 0xE007000B;
inline constexpr std::uint32_t VXRDR_ERROR_PROTOCOL = 0xE007000C;
inline constexpr std::uint32_t VXRDR_ERROR_COMMUNICATION = 0xE007000D;
inline constexpr std::uint32_t VXRDR_ERROR_UNPOWERED = 0xE007000E;
inline constexpr std::uint32_t VXRDR_ERROR_RESET = 0xE007000F;
inline constexpr std::uint32_t VXRDR_ERROR_REMOVED = 0xE0070010;

// The reader module's code for a PC/SC result: 0 for success, else the
// table's code (0xE0070005 for results it does not name).
std::uint32_t scard_result_code(std::uint32_t result) noexcept;

// Returns 0 for success; throws the result's code as a VXLX_error otherwise.
std::uint32_t check_scard_result(std::uint32_t result);
