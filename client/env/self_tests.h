#pragma once
// Known-answer self-tests of the hash and signature code. The public
// entry points are in "vxlx/module_signature.h"; this overload lets a
// caller run the signature check with a key and pair of its own.

#include <cstdint>
#include <span>

#include "env/module_signature_dsa.h"

// sha1_self_test, then `signature` must verify over `digest` with `key`.
bool signature_self_test(const VXLX_dsa_public_key& key,
                         std::span<const std::uint8_t, VXLX_SHA1_DIGEST_SIZE> digest,
                         std::span<const std::uint8_t, 40> signature) noexcept;
