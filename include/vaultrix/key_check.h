#pragma once
// The 64-bit check value of a disk key: what tells a key that unlocks a disk
// from any other without showing the key. The driver computes it for the key
// it holds and the library records it in each disk's information; the
// pre-boot side compares the key it unlocked with the disk's. One copy of the
// rule serves all of them.

#include <cstddef>
#include <cstdint>

namespace vxproto {

inline constexpr std::uint32_t key_check_passes = 100;
inline constexpr std::size_t key_check_work_size = 128;

// The sum, modulo 2^64, of the overlapping little-endian u64 words at byte
// offsets 0 to length - 8 of the work buffer; a key shorter than a word
// counts as the one word at offset 0 of the zero-padded buffer.
std::uint64_t key_check_sum(const std::uint8_t (&work)[key_check_work_size],
                            std::uint32_t length) noexcept;

// The check value of `key` (`length` at most 128; 0 gives 0). `work` is the
// caller's buffer, so it wipes it with its own means afterwards. `crypt`
// (value, length, buffer) encrypts in place with the key's handle and
// returns 0 or a status, which ends the passes and is returned.
template <class Crypt>
std::uint32_t key_check_value(const std::uint8_t* key, std::uint32_t length,
                              std::uint8_t (&work)[key_check_work_size], Crypt&& crypt,
                              std::uint64_t& check) {
    check = 0;
    for (std::size_t i = 0; i < key_check_work_size; ++i) work[i] = i < length ? key[i] : 0;
    if (length == 0 || length > key_check_work_size) return 0;
    for (std::uint32_t pass = 0; pass < key_check_passes; ++pass) {
        const std::uint32_t value = std::uint32_t(work[0]) | std::uint32_t(work[1]) << 8 |
                                    std::uint32_t(work[2]) << 16 | std::uint32_t(work[3]) << 24;
        if (const std::uint32_t status = crypt(value, length, work)) return status;
    }
    check = key_check_sum(work, length);
    return 0;
}

}  // namespace vxproto
