#pragma once
// The signer's DSA keys: making a 1024/160 key, keeping the private key in
// a PEM file only its owner can read, reading public numbers back from a
// private or public PEM file, and signing a SHA-1 digest in the 40-byte
// raw form module trailers carry.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "env/module_signature_dsa.h"

// The key's numbers at the fixed sizes the library's key header holds.
struct PublicKeyBytes {
    std::array<std::uint8_t, VXLX_DSA_PRIME_SIZE> p{};
    std::array<std::uint8_t, VXLX_DSA_ORDER_SIZE> q{};
    std::array<std::uint8_t, VXLX_DSA_PRIME_SIZE> g{};
    std::array<std::uint8_t, VXLX_DSA_PRIME_SIZE> y{};

    // Borrows this object's arrays.
    VXLX_dsa_public_key view() const { return {p, q, g, y}; }
};

// Public numbers of a DSA key of the module sizes (1024-bit p, 160-bit q);
// nothing for another key type or size.
std::optional<PublicKeyBytes> public_numbers(EVP_PKEY* key);

// Public numbers from a PEM file holding either a private or a public key.
std::optional<PublicKeyBytes> load_public_key_pem(const std::filesystem::path& file,
                                                  std::string& error);

class SigningKey {
public:
    // A fresh DSA key with 1024-bit p and 160-bit q; nothing on failure.
    static std::optional<SigningKey> generate();
    // A private key of the module sizes from a PEM file.
    static std::optional<SigningKey> load(const std::filesystem::path& file, std::string& error);

    // Writes the private key as PEM to a new file of mode 0600. Refuses to
    // replace an existing file: a key that signed shipped modules must not
    // be lost to a mistyped command.
    bool save(const std::filesystem::path& file, std::string& error) const;

    const PublicKeyBytes& public_key() const { return public_; }

    // DSA over the digest with SHA-1 named as its hash; r then s, 20 bytes
    // each, big-endian.
    bool sign_digest(std::span<const std::uint8_t, VXLX_SHA1_DIGEST_SIZE> digest,
                     std::span<std::uint8_t, 40> signature) const;

private:
    struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
    SigningKey(std::unique_ptr<EVP_PKEY, PkeyFree> key, const PublicKeyBytes& numbers)
        : key_(std::move(key)), public_(numbers) {}

    std::unique_ptr<EVP_PKEY, PkeyFree> key_;
    PublicKeyBytes public_;
};
