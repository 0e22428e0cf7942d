// The built-in key and the library's key-bound verification entry point.
// Only this file includes the generated key header, so the signing tool can
// build the rest of the signature code before any key exists.

#include "env/module_signature_key.h"

#include "env/module_signature.h"
#include "vx_module_public_key.h"

const VXLX_dsa_public_key& built_in_module_key() noexcept {
    static const VXLX_dsa_public_key key{vx_module_public_key::p, vx_module_public_key::q,
                                         vx_module_public_key::g, vx_module_public_key::y};
    return key;
}

std::span<const std::uint8_t, VXLX_SHA1_DIGEST_SIZE> built_in_self_test_digest() noexcept {
    return vx_module_public_key::self_test_digest;
}

std::span<const std::uint8_t, 40> built_in_self_test_signature() noexcept {
    return vx_module_public_key::self_test_signature;
}

bool verify_module_signature(std::uint64_t file_size, VXLX_module_reader reader,
                             void* context) noexcept {
    return verify_module_signature(file_size, reader, context, built_in_module_key());
}
