// SHA-1 against the FIPS 180-1 answers. Kept apart from the key-bound
// self-tests so that the signature core, and a module that needs only this
// check, carry it without the installation's key.

#include <array>
#include <cstdint>
#include <string_view>

#include <openssl/evp.h>

#include "env/module_signature_dsa.h"
#include "vxlx/module_signature.h"

namespace {

struct Sha1KnownAnswer {
    std::string_view message;
    std::array<std::uint8_t, VXLX_SHA1_DIGEST_SIZE> digest;
};

constexpr Sha1KnownAnswer kSha1KnownAnswers[] = {
    {"abc",
     {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
      0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d}},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     {0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
      0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1}},
    {"",
     {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
      0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09}},
};

bool digest_matches(const Sha1KnownAnswer& answer) {
    std::array<std::uint8_t, VXLX_SHA1_DIGEST_SIZE> digest{};
    unsigned int size = 0;
    return EVP_Digest(answer.message.data(), answer.message.size(), digest.data(), &size,
                      EVP_sha1(), nullptr) == 1 &&
           size == digest.size() && digest == answer.digest;
}

}  // namespace

bool sha1_self_test() noexcept {
    for (const Sha1KnownAnswer& answer : kSha1KnownAnswers)
        if (!digest_matches(answer)) return false;
    return true;
}
