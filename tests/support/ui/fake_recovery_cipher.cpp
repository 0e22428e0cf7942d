// The toy recovery cipher.

#include "fake_recovery_cipher.h"

#include "support/fakes/toy_cipher.h"
#include "vxlx/auth_data.h"

// Crypts recovery data in place with the toy cipher and fills buffers from a seeded generator.
void FakeRecoveryCipher::crypt(std::uint32_t mode, std::uint32_t, VXLX_auth_data& key,
                               std::uint8_t* data, std::uint32_t length) {
    const toy_cipher::Key toy = toy_cipher::make_key(key.get_data(), key.get_length());
    toy_cipher::crypt(toy, mode == 1, 0, data, length);
}

void FakeRecoveryCipher::random(std::uint32_t length, std::uint8_t* buffer) {
    // Each byte takes one generator step: two calls for 4 match one for 8.
    for (std::uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(random_());
}
