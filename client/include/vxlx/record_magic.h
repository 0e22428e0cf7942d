#pragma once
// The marker that opens the library's fixed records (machine record, token
// configuration, pipe payload records). One definition, so that headers of
// several record families can be included together.

#include <cstdint>

inline constexpr std::uint32_t VXLX_RECORD_MAGIC = 0x5B5B5B5B;
