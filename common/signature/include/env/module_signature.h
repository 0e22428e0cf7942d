#pragma once
// The parts of module verification that do not depend on which key is built
// in: reading and checking the trailer, hashing the signed ranges, and the
// verification with a key the caller names. The signing tool and the tests
// use these with other keys; the library's own entry points in
// "vxlx/module_signature.h" pass the built-in key.

#include <array>
#include <cstdint>

#include "env/module_signature_dsa.h"
#include "vxlx/module_signature.h"

struct VXLX_signed_range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A trailer that passed every format check: its ranges lie inside the file.
struct VXLX_signature_trailer {
    std::uint64_t header_offset = 0;
    std::uint16_t type = 0;
    std::array<std::uint8_t, VXLX_DSA_SIGNATURE_SIZE> signature{};
    std::array<VXLX_signed_range, VXLX_SIGNATURE_MAX_RANGES> ranges{};
    std::uint32_t range_count = 0;
};

// Finds the trailer and checks its header and block: L + 20 below the file
// size, type 1 with L 40 or type 2 with L 204, h at least L, a type-2 count
// of at most 20 and every range ending inside the file. False on any failure.
bool read_signature_trailer(std::uint64_t file_size, VXLX_module_reader reader, void* context,
                            VXLX_signature_trailer& trailer) noexcept;

// SHA-1 over the trailer's ranges in order, read in pieces of at most
// 16,384 bytes. False when a read or the hash fails.
bool hash_signed_ranges(const VXLX_signature_trailer& trailer, VXLX_module_reader reader,
                        void* context,
                        std::array<std::uint8_t, VXLX_SHA1_DIGEST_SIZE>& digest) noexcept;

// verify_module_signature with the given key in place of the built-in one.
bool verify_module_signature(std::uint64_t file_size, VXLX_module_reader reader, void* context,
                             const VXLX_dsa_public_key& key) noexcept;
