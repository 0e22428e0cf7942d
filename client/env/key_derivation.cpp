// PBKDF2 with HMAC-SHA1 for the environment's key derivation. OpenSSL does
// the work; this wrapper gives the edge cases the environment promises
// (iteration count 0, empty inputs, zero-length output) a defined answer.

#include "vxlx/module_signature.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

// OpenSSL takes a null pointer for an empty input only in some releases;
// a real, empty buffer is accepted by all.
const unsigned char kEmpty[1] = {0};

bool fits_int(std::uint32_t value) {
    return value <= static_cast<std::uint32_t>(INT_MAX);
}

}  // namespace

bool pbkdf2_hmac_sha1(const void* password, std::uint32_t password_length, const void* salt,
                      std::uint32_t salt_length, std::uint32_t iterations, void* output,
                      std::uint32_t output_length) noexcept {
    if (output_length == 0) return true;
    if (output == nullptr) return false;
    const bool ok =
        (password != nullptr || password_length == 0) && (salt != nullptr || salt_length == 0) &&
        fits_int(password_length) && fits_int(salt_length) && fits_int(output_length) &&
        fits_int(iterations) &&
        // One HMAC per block for 0 as for 1; OpenSSL refuses 0.
        PKCS5_PBKDF2_HMAC(password_length ? static_cast<const char*>(password)
                                          : reinterpret_cast<const char*>(kEmpty),
                          static_cast<int>(password_length),
                          salt_length ? static_cast<const unsigned char*>(salt) : kEmpty,
                          static_cast<int>(salt_length), iterations == 0 ? 1 : static_cast<int>(iterations),
                          EVP_sha1(), static_cast<int>(output_length),
                          static_cast<unsigned char*>(output)) == 1;
    if (!ok) OPENSSL_cleanse(output, output_length);
    return ok;
}
