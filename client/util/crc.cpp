// Texts are fed to zlib through a small little-endian staging block, so the
// result does not depend on the host's byte order.

#include "util/crc.h"

#include <zlib.h>

std::uint32_t crc32_bytes(const void* data, std::size_t size, std::uint32_t crc) {
    if (size == 0) return crc;
    return static_cast<std::uint32_t>(
        crc32_z(crc, static_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
}

std::uint32_t crc32_text(const WCHAR* text) {
    std::uint32_t crc = 0;
    if (text == nullptr) return crc;
    unsigned char block[256];
    std::size_t used = 0;
    for (; *text != 0; ++text) {
        block[used++] = static_cast<unsigned char>(*text & 0xFF);
        block[used++] = static_cast<unsigned char>(*text >> 8);
        if (used == sizeof block) {
            crc = crc32_bytes(block, used, crc);
            used = 0;
        }
    }
    return crc32_bytes(block, used, crc);
}
