// Certificates read from a store folder, the CERT_CONTEXT fields they
// carry, and the registry of contexts handed to callers.

#include "certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "win32/clock.h"

namespace http {
namespace {

std::vector<BYTE> der_of(const X509_NAME* name) {
    unsigned char* out = nullptr;
    const int n = i2d_X509_NAME(name, &out);
    std::vector<BYTE> bytes;
    if (n > 0) bytes.assign(out, out + n);
    OPENSSL_free(out);
    return bytes;
}

// The platform keeps serial numbers least significant byte first.
std::vector<BYTE> serial_of(const X509* x509) {
    std::vector<BYTE> bytes;
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509), nullptr);
    if (!bn) return bytes;
    bytes.resize(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

FILETIME filetime_of(const ASN1_TIME* time) {
    std::tm tm{};
    FILETIME ft{};
    if (!ASN1_TIME_to_tm(time, &tm)) return ft;
    const std::int64_t unix_seconds = timegm(&tm);
    const std::uint64_t value =
        win32::filetime_unix_epoch + static_cast<std::uint64_t>(unix_seconds) * 10000000ULL;
    ft.dwLowDateTime = static_cast<DWORD>(value);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return ft;
}

CRYPT_INTEGER_BLOB blob_of(std::vector<BYTE>& bytes) {
    return {static_cast<DWORD>(bytes.size()), bytes.data()};
}

// Also drops OpenSSL's queued errors of the failed read, so that they are
// not taken for those of a later TLS exchange on this thread.
void trace_skip(const std::filesystem::path& file, const char* why) {
    ERR_clear_error();
    std::fprintf(stderr, "certificate store: skipped %s: %s\n", file.c_str(), why);
}

// Never ask a terminal for a pass phrase: an encrypted key is not usable here.
int no_pass_phrase(char*, int, int, void*) { return -1; }

X509* read_certificate(const std::filesystem::path& file) {
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (!bio) return nullptr;
    X509* x509 = PEM_read_bio_X509(bio, nullptr, no_pass_phrase, nullptr);
    BIO_free(bio);
    return x509;
}

// The key of `x509` from `file`, or null (traced) when it may not or cannot
// be used.
EVP_PKEY* read_key(const std::filesystem::path& file, X509* x509) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return nullptr;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        trace_skip(file, "private key readable by others");
        return nullptr;
    }
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (!bio) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, no_pass_phrase, nullptr);
    BIO_free(bio);
    if (!key) {
        trace_skip(file, "not a readable PEM private key");
        return nullptr;
    }
    if (X509_check_private_key(x509, key) != 1) {
        trace_skip(file, "private key does not belong to its certificate");
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

struct Registry {
    std::mutex mutex;
    std::map<PCCERT_CONTEXT, std::pair<std::shared_ptr<Certificate>, std::size_t>> live;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives static destructors that free contexts
    return *r;
}

}  // namespace

std::shared_ptr<Certificate> Certificate::make(X509* x509, EVP_PKEY* key, HCERTSTORE store) {
    std::shared_ptr<Certificate> c(new Certificate(x509, key));
    unsigned char* der = nullptr;
    const int n = i2d_X509(x509, &der);
    if (n <= 0) return nullptr;
    c->der_.assign(der, der + n);
    OPENSSL_free(der);
    c->serial_ = serial_of(x509);
    c->issuer_ = der_of(X509_get_issuer_name(x509));
    c->subject_ = der_of(X509_get_subject_name(x509));
    c->info_.dwVersion = static_cast<DWORD>(X509_get_version(x509));
    c->info_.SerialNumber = blob_of(c->serial_);
    c->info_.Issuer = blob_of(c->issuer_);
    c->info_.Subject = blob_of(c->subject_);
    c->info_.NotBefore = filetime_of(X509_get0_notBefore(x509));
    c->info_.NotAfter = filetime_of(X509_get0_notAfter(x509));
    c->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    c->pbCertEncoded = c->der_.data();
    c->cbCertEncoded = static_cast<DWORD>(c->der_.size());
    c->pCertInfo = &c->info_;
    c->hCertStore = store;
    return c;
}

Certificate::~Certificate() {
    EVP_PKEY_free(key_);
    X509_free(x509_);
}

std::vector<std::shared_ptr<Certificate>> load_store_folder(const std::filesystem::path& folder,
                                                            HCERTSTORE store) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".crt" && entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::shared_ptr<Certificate>> certificates;
    for (const std::filesystem::path& file : files) {
        X509* x509 = read_certificate(file);
        if (!x509) {
            trace_skip(file, "not a PEM certificate");
            continue;
        }
        std::filesystem::path key_file = file;
        key_file.replace_extension(".key");
        EVP_PKEY* key = read_key(key_file, x509);
        if (auto c = Certificate::make(x509, key, store)) {
            certificates.push_back(std::move(c));
        } else {
            trace_skip(file, "certificate cannot be encoded");
        }
    }
    return certificates;
}

PCCERT_CONTEXT hand_out(const std::shared_ptr<Certificate>& certificate) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto& [held, count] = r.live[certificate.get()];
    held = certificate;
    ++count;
    return certificate.get();
}

bool release(PCCERT_CONTEXT context) {
    Registry& r = registry();
    std::shared_ptr<Certificate> last;  // freed outside the lock
    std::lock_guard lock(r.mutex);
    const auto it = r.live.find(context);
    if (it == r.live.end()) return false;
    if (--it->second.second == 0) {
        last = std::move(it->second.first);
        r.live.erase(it);
    }
    return true;
}

std::shared_ptr<Certificate> certificate_of(PCCERT_CONTEXT context) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.live.find(context);
    return it == r.live.end() ? nullptr : it->second.first;
}

}  // namespace http
