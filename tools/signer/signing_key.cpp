// DSA key handling for the signer through OpenSSL 3's EVP interface.

#include "signing_key.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace {

struct BnFree { void operator()(BIGNUM* bn) const { BN_free(bn); } };
struct CtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct SigFree { void operator()(DSA_SIG* s) const { DSA_SIG_free(s); } };
struct PkeyDelete { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };

using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDelete>;

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The number as exactly `out.size()` big-endian bytes; false when larger.
bool fixed_bytes(EVP_PKEY* key, const char* name, std::span<std::uint8_t> out) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
    std::unique_ptr<BIGNUM, BnFree> bn(raw);
    return BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) ==
           static_cast<int>(out.size());
}

Pkey read_pem(const std::filesystem::path& file, bool want_private, std::string& error) {
    Bio bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) {
        error = file.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    EVP_PKEY* key = want_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                 : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) error = file.string() + ": not a PEM key: " + openssl_error();
    return Pkey(key);
}

// The generation hash is left to OpenSSL, which takes SHA-1 for a 160-bit
// q: naming it keeps a pointer into this context inside the parameters on
// some 3.0 releases, read again after the context is gone.
Pkey generate_parameters() {
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* params = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), 1024) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx.get(), 160) != 1 ||
        EVP_PKEY_paramgen(ctx.get(), &params) != 1)
        return nullptr;
    return Pkey(params);
}

}  // namespace

std::optional<PublicKeyBytes> public_numbers(EVP_PKEY* key) {
    PublicKeyBytes numbers;
    if (key == nullptr || !EVP_PKEY_is_a(key, "DSA") || EVP_PKEY_get_bits(key) != 1024 ||
        !fixed_bytes(key, OSSL_PKEY_PARAM_FFC_P, numbers.p) ||
        !fixed_bytes(key, OSSL_PKEY_PARAM_FFC_Q, numbers.q) ||
        !fixed_bytes(key, OSSL_PKEY_PARAM_FFC_G, numbers.g) ||
        !fixed_bytes(key, OSSL_PKEY_PARAM_PUB_KEY, numbers.y))
        return std::nullopt;
    return numbers;
}

std::optional<PublicKeyBytes> load_public_key_pem(const std::filesystem::path& file,
                                                  std::string& error) {
    Pkey key = read_pem(file, true, error);
    if (!key) key = read_pem(file, false, error);
    if (!key) return std::nullopt;
    auto numbers = public_numbers(key.get());
    if (!numbers) error = file.string() + ": not a DSA key with a 1024-bit p and a 160-bit q";
    return numbers;
}

std::optional<SigningKey> SigningKey::generate() {
    Pkey params = generate_parameters();
    if (!params) return std::nullopt;
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return std::nullopt;
    std::unique_ptr<EVP_PKEY, PkeyFree> owned(key);
    auto numbers = public_numbers(key);
    if (!numbers) return std::nullopt;
    return SigningKey(std::move(owned), *numbers);
}

std::optional<SigningKey> SigningKey::load(const std::filesystem::path& file, std::string& error) {
    Pkey key = read_pem(file, true, error);
    if (!key) return std::nullopt;
    auto numbers = public_numbers(key.get());
    if (!numbers) {
        error = file.string() + ": not a DSA key with a 1024-bit p and a 160-bit q";
        return std::nullopt;
    }
    return SigningKey(std::unique_ptr<EVP_PKEY, PkeyFree>(key.release()), *numbers);
}

bool SigningKey::save(const std::filesystem::path& file, std::string& error) const {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = file.string() + ": " + std::strerror(errno);
        return false;
    }
    // The mode given to open() is narrowed by the umask, never widened; set
    // it exactly so the file is neither more open nor unreadable to us.
    FILE* stream = ::fchmod(fd, 0600) == 0 ? ::fdopen(fd, "w") : nullptr;
    if (stream == nullptr) {
        error = file.string() + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const bool written = PEM_write_PrivateKey(stream, key_.get(), nullptr, nullptr, 0, nullptr,
                                              nullptr) == 1;
    const bool closed = std::fclose(stream) == 0;
    if (!written || !closed) {
        error = file.string() + ": cannot write the key";
        std::filesystem::remove(file);
        return false;
    }
    return true;
}

bool SigningKey::sign_digest(std::span<const std::uint8_t, VXLX_SHA1_DIGEST_SIZE> digest,
                             std::span<std::uint8_t, 40> signature) const {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::array<unsigned char, 64> der{};
    std::size_t der_size = der.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der.data(), &der_size, digest.data(), digest.size()) != 1)
        return false;
    const unsigned char* in = der.data();
    std::unique_ptr<DSA_SIG, SigFree> sig(d2i_DSA_SIG(nullptr, &in, static_cast<long>(der_size)));
    if (!sig) return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    DSA_SIG_get0(sig.get(), &r, &s);
    return BN_bn2binpad(r, signature.data(), 20) == 20 &&
           BN_bn2binpad(s, signature.data() + 20, 20) == 20;
}
