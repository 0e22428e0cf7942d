#pragma once
// The C++ header through which the client library gets the installation's
// verification key: p, q, g and y, and a self-test pair (a fixed digest and
// its signature by the key). The signer writes it and can read it back, so
// `vxsign verify` checks a file against exactly what the library holds.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "signing_key.h"

struct SelfTestPair {
    std::array<std::uint8_t, VXLX_SHA1_DIGEST_SIZE> digest{};
    std::array<std::uint8_t, 40> signature{};
};

// Random bytes chosen once: with no known message hashing to them, their
// signature, which every build of the library carries, signs no module.
extern const std::array<std::uint8_t, VXLX_SHA1_DIGEST_SIZE> kSelfTestDigest;

// The key's self-test pair over kSelfTestDigest; nothing when signing fails.
std::optional<SelfTestPair> make_self_test_pair(const SigningKey& key);

std::string render_public_key_header(const PublicKeyBytes& key, const SelfTestPair& pair);

// The key numbers of a header render_public_key_header wrote; nothing when
// an array is missing, short or malformed.
std::optional<PublicKeyBytes> parse_public_key_header(std::string_view text);
