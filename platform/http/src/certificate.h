#pragma once
// A certificate of a store with its private key, behind the CERT_CONTEXT the
// store calls hand out, and the registry of live contexts: a pointer a
// caller passes back is checked against it before it is trusted.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "http/cert_store.h"

namespace http {

class Certificate : public CERT_CONTEXT {
public:
    // Takes ownership of `x509` and `key` (null: no private key).
    static std::shared_ptr<Certificate> make(X509* x509, EVP_PKEY* key, HCERTSTORE store);
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    X509* x509() const { return x509_; }
    EVP_PKEY* key() const { return key_; }

private:
    Certificate(X509* x509, EVP_PKEY* key) : CERT_CONTEXT{}, x509_(x509), key_(key) {}

    X509* x509_;
    EVP_PKEY* key_;
    CERT_INFO info_{};
    std::vector<BYTE> der_, serial_, issuer_, subject_;
};

// The certificates of a store folder in sorted file order (see
// http/cert_store.h for what is skipped).
std::vector<std::shared_ptr<Certificate>> load_store_folder(const std::filesystem::path& folder,
                                                            HCERTSTORE store);

// Hands a reference to the caller: the context is live until released.
PCCERT_CONTEXT hand_out(const std::shared_ptr<Certificate>& certificate);
// Gives back one reference; false when `context` is not live.
bool release(PCCERT_CONTEXT context);
// The certificate behind a live context, or null.
std::shared_ptr<Certificate> certificate_of(PCCERT_CONTEXT context);

}  // namespace http
