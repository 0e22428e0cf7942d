#pragma once
// The installation's verification key and self-test pair, compiled in from
// the header the build generates with `vxsign export-public` (see
// tools/README.md for where the key comes from).

#include <cstdint>
#include <span>

#include "env/module_signature_dsa.h"

// The built-in DSA public key; valid for the life of the process.
const VXLX_dsa_public_key& built_in_module_key() noexcept;

// A fixed digest and its signature by the installation's key. The digest is
// an arbitrary constant, not the hash of any known bytes, so the pair cannot
// be replayed as a module signature.
std::span<const std::uint8_t, VXLX_SHA1_DIGEST_SIZE> built_in_self_test_digest() noexcept;
std::span<const std::uint8_t, 40> built_in_self_test_signature() noexcept;
