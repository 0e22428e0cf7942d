// DSA verification through OpenSSL 3's provider interface: the key is built
// from its numbers with EVP_PKEY_fromdata, the raw r and s are re-encoded as
// the DER DSA-Sig-Value the provider expects.

#include "env/module_signature_dsa.h"

#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace {

// These deleters let unique_ptr release each OpenSSL object with its matching free function, so
// the early returns below need no cleanup code.
struct BnFree { void operator()(BIGNUM* bn) const { BN_free(bn); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct DsaSigFree { void operator()(DSA_SIG* s) const { DSA_SIG_free(s); } };

using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Keeps OpenSSL's complaints about a bad signature or key out of the
// caller's error queue: a failed verification is an answer, not an error.
class ErrorQueueMark {
public:
    // Errors raised after the mark are dropped by the destructor, while older entries stay in the
    // queue.
    ErrorQueueMark() { ERR_set_mark(); }
    ~ErrorQueueMark() { ERR_pop_to_mark(); }
    // A copy would pop a second time, past this mark and into the caller's own entries.
    ErrorQueueMark(const ErrorQueueMark&) = delete;
    ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

// Reads the bytes as a big-endian number. The result is null when OpenSSL cannot allocate, so
// callers must test it.
Bn to_bn(std::span<const std::uint8_t> bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

bool sizes_ok(const VXLX_dsa_public_key& key) {
    return key.p.size() == VXLX_DSA_PRIME_SIZE && key.q.size() == VXLX_DSA_ORDER_SIZE &&
           key.g.size() == VXLX_DSA_PRIME_SIZE && key.y.size() == VXLX_DSA_PRIME_SIZE;
}

Pkey make_public_key(const VXLX_dsa_public_key& key) {
    // The builder keeps references to these numbers until OSSL_PARAM_BLD_to_param runs, so they
    // must outlive that call.
    Bn p = to_bn(key.p), q = to_bn(key.q), g = to_bn(key.g), y = to_bn(key.y);
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!p || !q || !g || !y || !bld) return nullptr;
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    // EVP_PKEY_fromdata hands back a raw owned pointer, which is wrapped on success before
    // anything else can fail.
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Pkey(made);
}

// DER DSA-Sig-Value of the raw r and s; empty on failure.
std::vector<std::uint8_t> der_signature(std::span<const std::uint8_t, 40> raw) {
    std::unique_ptr<DSA_SIG, DsaSigFree> sig(DSA_SIG_new());
    Bn r = to_bn(raw.first<20>()), s = to_bn(raw.last<20>());
    // DSA_SIG_set0 takes ownership only when it succeeds. On failure r and s still belong to their
    // Bn holders, which free them.
    if (!sig || !r || !s || DSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
    // Without the two releases, both sig and the holders would free the same numbers.
    r.release();  // owned by sig now
    s.release();
    // A null output asks just for the length, which varies with the values: DER puts a zero byte
    // before a number whose top bit is set. Two full 20-byte numbers take 46 bytes with both top
    // bits clear and 48 with both set.
    const int size = i2d_DSA_SIG(sig.get(), nullptr);
    if (size <= 0) return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    // i2d_DSA_SIG advances the pointer it is given, so it gets a copy.
    unsigned char* out = der.data();
    if (i2d_DSA_SIG(sig.get(), &out) != size) return {};
    return der;
}

bool verify(EVP_PKEY* key, const std::vector<std::uint8_t>& der,
            std::span<const std::uint8_t, VXLX_SHA1_DIGEST_SIZE> digest) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The digest is passed in ready-made; naming SHA-1 tells OpenSSL which hash produced it and
    // does not hash it again.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1)
        return false;
    // Compared with 1 because failures can be reported as 0 or as a negative value, which would
    // count as true.
    return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

}  // namespace

bool verify_dsa_sha1_digest(const VXLX_dsa_public_key& key,
                            std::span<const std::uint8_t, VXLX_SHA1_DIGEST_SIZE> digest,
                            std::span<const std::uint8_t, 40> signature) noexcept {
    try {
        if (!sizes_ok(key)) return false;
        // Declared before the key so that it is destroyed after it; errors raised while the key is
        // built, used or freed are all dropped, on the early return as well.
        ErrorQueueMark mark;
        Pkey pkey = make_public_key(key);
        if (!pkey) return false;
        const std::vector<std::uint8_t> der = der_signature(signature);
        // An empty vector means the encoding failed, so it is refused before verify is called.
        return !der.empty() && verify(pkey.get(), der, digest);
    } catch (...) {
        return false;
    }
}
