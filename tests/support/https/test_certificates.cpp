// The test PKI of the internet client tests.

#include "test_certificates.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <memory>
#include <vector>

namespace {

// Makes a throwaway set of keys and certificates in a new folder under /tmp and removes it with
// the object. The constructor walks a table of specs, gives each a fresh P-256 key, signs with the
// issuer's key found among those already made, and writes certificate and key as separate PEM
// files. An issuer must therefore stand before its leaves in the table. The first failure stores a
// message and stops, so the error must be checked before the files are used.
constexpr long day = 24 * 60 * 60;

// Holds borrowed pointers only: the strings behind alt_names must outlive the table.
struct Spec {
    const char* name;
    const char* issuer;  // null: self-signed
    std::vector<std::pair<const char*, const char*>> subject;
    const char* alt_names;  // null: none
    bool ca;
    const char* usage;  // extended key usage of a leaf
    long not_before, not_after;  // seconds from now
};

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context lets "hash" find the subject's public key and "keyid:always" the issuer's key
    // identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(ext);
    return added;
}

bool fill(X509* cert, const Spec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
    std::uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    X509_NAME* subject = X509_get_subject_name(cert);
    // The version field counts from zero, so 2 means X.509 v3, which extensions need. The shift
    // clears the serial's top bit, keeping it within 63 bits.
    bool ok = X509_set_version(cert, 2) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), spec.not_before) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), spec.not_after) &&
              X509_set_pubkey(cert, key) == 1;
    for (const auto& [field, value] : spec.subject) {
        ok = ok && X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                              reinterpret_cast<const unsigned char*>(value), -1,
                                              -1, 0) == 1;
    }
    // A self-signed certificate is its own signer, so its subject must be filled in before it is
    // copied as the issuer name.
    X509* signer = issuer ? issuer : cert;
    ok = ok && X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1 &&
         add_extension(cert, signer, NID_basic_constraints,
                       spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
         add_extension(cert, signer, NID_key_usage,
                       spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
         add_extension(cert, signer, NID_subject_key_identifier, "hash");
    // Copies the identifier the issuer got when it was filled itself.
    if (issuer) ok = ok && add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    if (spec.alt_names) ok = ok && add_extension(cert, signer, NID_subject_alt_name, spec.alt_names);
    if (spec.usage) ok = ok && add_extension(cert, signer, NID_ext_key_usage, spec.usage);
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's size, hence the test for more than 0.
    return ok && X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0;
}

// Writes the certificate if there is one, else the key, unencrypted. Callers pass null for the
// other; a key file is then narrowed to its owner.
bool write_pem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
    BIO* bio = BIO_new_file(file.c_str(), "w");
    if (!bio) return false;
    const bool ok = cert ? PEM_write_bio_X509(bio, cert) == 1
                         : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(bio);
    if (key) std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_write);
    return ok;
}

}  // namespace

TestCertificates::TestCertificates() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char templ[] = "/tmp/vx-test-pki-XXXXXX";
    if (!::mkdtemp(templ)) {
        error_ = "cannot make a folder for the certificates";
        return;
    }
    folder_ = templ;
    // Named strings, because the specs keep their c_str pointers until the loop ends.
    const std::string sans = std::string("IP:127.0.0.1,DNS:") + test_name;
    const std::string other_san = std::string("DNS:") + other_name;
    // Times are offsets from now: "expired" runs from ten days ago to one day ago, the others from
    // a day ago to 30 days ahead.
    const Spec specs[] = {
        {"ca", nullptr, {{"O", "Vaultrix Test"}, {"OU", test_ou}, {"CN", "Test CA"}}, nullptr, true,
         nullptr, -day, 30 * day},
        {"other-ca", nullptr, {{"O", "Elsewhere"}, {"CN", "Other Test CA"}}, nullptr, true, nullptr,
         -day, 30 * day},
        {"server", "ca", {{"CN", test_name}}, sans.c_str(), false, "serverAuth", -day, 30 * day},
        {"expired", "ca", {{"CN", test_name}}, sans.c_str(), false, "serverAuth", -10 * day, -day},
        {"wrong-name", "ca", {{"CN", other_name}}, other_san.c_str(), false, "serverAuth", -day,
         30 * day},
        {"untrusted", "other-ca", {{"CN", test_name}}, sans.c_str(), false, "serverAuth", -day,
         30 * day},
        {"client", "ca", {{"CN", "Test Client"}}, nullptr, false, "clientAuth", -day, 30 * day},
        {"client-no-ou", "other-ca", {{"CN", "Other Client"}}, nullptr, false, "clientAuth", -day,
         30 * day},
    };
    std::vector<std::pair<std::string, std::pair<Cert, Key>>> made;
    for (const Spec& spec : specs) {
        Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        Cert cert(X509_new(), X509_free);
        X509* issuer = nullptr;
        EVP_PKEY* issuer_key = nullptr;
        // For a spec without an issuer both pointers stay null, which makes fill sign with the
        // certificate's own key.
        for (const auto& [name, pair] : made) {
            if (spec.issuer && name == spec.issuer) issuer = pair.first.get(), issuer_key = pair.second.get();
        }
        if (!key || !cert || !fill(cert.get(), spec, key.get(), issuer, issuer_key) ||
            !write_pem(this->cert(spec.name), cert.get(), nullptr) ||
            !write_pem(this->key(spec.name), nullptr, key.get())) {
            error_ = std::string("cannot make the certificate ") + spec.name;
            return;
        }
        made.emplace_back(spec.name, std::make_pair(std::move(cert), std::move(key)));
    }
}

TestCertificates::~TestCertificates() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor. A folder
    // left half filled by a failed constructor goes too.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

std::filesystem::path TestCertificates::cert(std::string_view name) const {
    return folder_ / (std::string(name) + ".crt");
}

std::filesystem::path TestCertificates::key(std::string_view name) const {
    return folder_ / (std::string(name) + ".key");
}

bool TestCertificates::install(std::string_view name, const std::filesystem::path& folder,
                               std::string_view as) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The result is not tested here: a folder that could not be made shows as a failed copy below.
    fs::create_directories(folder, ec);
    const fs::path key_copy = folder / (std::string(as) + ".key");
    const auto overwrite = fs::copy_options::overwrite_existing;
    if (!fs::copy_file(cert(name), folder / (std::string(as) + ".crt"), overwrite, ec) ||
        !fs::copy_file(key(name), key_copy, overwrite, ec))
        return false;
    // Set again on the copy, which may have replaced an older file. Both copies succeeded by now,
    // so ec speaks for this call alone.
    fs::permissions(key_copy, fs::perms::owner_read | fs::perms::owner_write, ec);
    return !ec;
}
