// The self-tests run before the first module verification: SHA-1 against
// the FIPS 180-1 answers (sha1_known_answers.cpp), then the built-in signature
// over the built-in digest, so a broken hash or DSA path fails closed.

#include "env/self_tests.h"

#include "env/module_signature_key.h"
#include "vxlx/module_signature.h"

bool signature_self_test(const VXLX_dsa_public_key& key,
                         std::span<const std::uint8_t, VXLX_SHA1_DIGEST_SIZE> digest,
                         std::span<const std::uint8_t, 40> signature) noexcept {
    return sha1_self_test() && verify_dsa_sha1_digest(key, digest, signature);
}

bool signature_self_test() noexcept {
    return signature_self_test(built_in_module_key(), built_in_self_test_digest(),
                               built_in_self_test_signature());
}
