// The summing rule of the key check value.

#include "vaultrix/key_check.h"

#include "vaultrix/le_bytes.h"

namespace vxproto {

std::uint64_t key_check_sum(const std::uint8_t (&work)[key_check_work_size],
                            std::uint32_t length) noexcept {
    if (length > key_check_work_size) length = key_check_work_size;
    const std::uint32_t words = length < 8 ? 1 : length - 7;
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < words; ++i) sum += le_load<std::uint64_t>(work + i);
    return sum;
}

}  // namespace vxproto
