#pragma once
// For tests: the module's buffer transform rebuilt from OpenSSL's EVP
// ciphers (ECB for E(V), CBC without padding, CFB-8), an oracle that shares
// no code with the module's AES.

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vxalg::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes evp_run(const EVP_CIPHER* cipher, bool encrypt, const std::uint8_t* key,
                     const std::uint8_t* iv, const Bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, tail = 0;
    const bool ok = ctx != nullptr &&
                    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("EVP failed");
    out.resize(std::size_t(n + tail));
    return out;
}

// The transform with initial value `iv` (16 bytes) over `data`.
inline Bytes evp_crypt(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv,
                       const Bytes& data) {
    Bytes v = evp_run(EVP_aes_256_ecb(), true, key, nullptr, Bytes(iv, iv + 16));
    const std::size_t whole = data.size() / 16 * 16;
    Bytes out = evp_run(EVP_aes_256_cbc(), encrypt, key, v.data(),
                        Bytes(data.begin(), data.begin() + whole));
    if (whole != 0) {
        // The chaining value after CBC: the last ciphertext block.
        const Bytes& cipher = encrypt ? out : data;
        std::memcpy(v.data(), cipher.data() + whole - 16, 16);
    }
    const Bytes tail = evp_run(EVP_aes_256_cfb8(), encrypt, key, v.data(),
                               Bytes(data.begin() + whole, data.end()));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// The initial value of a disk block: its number four times, little-endian.
inline void block_iv(std::uint32_t number, std::uint8_t* iv) {
    for (int i = 0; i < 16; ++i) iv[i] = std::uint8_t(number >> (8 * (i % 4)));
}

}  // namespace vxalg::test
