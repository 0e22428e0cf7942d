#pragma once
// The library's Base64 (standard alphabet, "=" padding) over UTF-16 text:
// the DOPT record's stored form and binary payloads in trace lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Base64 {
public:
    // 4 characters per 3 bytes or part of them, "=" padded; CR LF before a
    // group whenever 256 characters stand on the line, none after the last.
    static std::u16string encode_base_64(const void* bytes, std::size_t length);
    // Decodes into `output`, writing at most `capacity` bytes; returns the
    // number written. Each character counts by its low byte: tab, LF, CR,
    // space, "=" and anything outside the alphabet are passed over without
    // breaking the current group of four; a group cut short at the end gives
    // the bytes it completed. Never fails: bad text only gives fewer bytes.
    static std::size_t decode_base_64(std::u16string_view text, std::uint8_t* output,
                                      std::size_t capacity);
};
