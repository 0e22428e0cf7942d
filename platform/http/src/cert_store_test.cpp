// The current user's "MY" store over its folder: what is loaded, in which
// order, what is skipped, the issuer-attribute search and context lifetimes.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>

#include "http/cert_store.h"
#include "http/wininet.h"
#include "https_fixture.h"
#include "win32/errors.h"

namespace {

using CertStore = HttpsFixture;

std::string subject_cn(PCCERT_CONTEXT c) {
    const unsigned char* p = c->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &p, c->cbCertEncoded);
    if (!x509) return "<not DER>";
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x509), NID_commonName, cn, sizeof cn);
    X509_free(x509);
    return cn;
}

void write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

TEST_F(CertStore, LoadsUsablePairsInFileOrderAndSkipsTheRest) {
    const std::filesystem::path my = my_store();
    namespace fs = std::filesystem;
    ASSERT_TRUE(certs_.install("client", my, "b-client"));
    ASSERT_TRUE(certs_.install("client-no-ou", my, "a-other"));
    // A key others may read is not used; its certificate is still listed.
    ASSERT_TRUE(certs_.install("server", my, "c-open-key"));
    fs::permissions(my / "c-open-key.key", fs::perms::others_read, fs::perm_options::add);
    // A key of another certificate is not used either.
    ASSERT_TRUE(certs_.install("expired", my, "d-swapped"));
    fs::copy_file(certs_.key("client"), my / "d-swapped.key", fs::copy_options::overwrite_existing);
    write(my / "0-broken.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    write(my / "e-key-only.key", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n");

    HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
    ASSERT_NE(store, nullptr);
    std::vector<std::string> names;
    std::vector<bool> usable;
    InternetHandle session(InternetOpenW(u"t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    InternetHandle connection(InternetConnectW(session.get(), u"127.0.0.1", 1, nullptr, nullptr,
                                               INTERNET_SERVICE_HTTP, 0, 0));
    InternetHandle request(HttpOpenRequestW(connection.get(), nullptr, nullptr, nullptr, nullptr,
                                            nullptr, 0, 0));
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        names.push_back(subject_cn(c));
        EXPECT_EQ(c->hCertStore, store);
        usable.push_back(InternetSetOptionW(request.get(), INTERNET_OPTION_CLIENT_CERT_CONTEXT,
                                            const_cast<CERT_CONTEXT*>(c), sizeof(CERT_CONTEXT)) == TRUE);
    }
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(names, (std::vector<std::string>{"Other Client", "Test Client", "vault.test", "vault.test"}));
    EXPECT_EQ(usable, (std::vector<bool>{true, true, false, false}));
    EXPECT_TRUE(CertCloseStore(store, 0));

    // Another store name, and no machine store folder at all.
    EXPECT_EQ(CertOpenSystemStoreW(0, u"ROOT"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    fs::remove_all(my);
    store = CertOpenSystemStoreW(0, u"MY");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(CertEnumCertificatesInStore(store, nullptr), nullptr);
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST_F(CertStore, ContextsCarryTheCertificateAndOutliveTheirStore) {
    ASSERT_TRUE(certs_.install("client", my_store(), "client"));
    HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(c, nullptr);

    BIO* bio = BIO_new_file(certs_.cert("client").c_str(), "r");
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(x509, nullptr);
    unsigned char* der = nullptr;
    const int der_length = i2d_X509(x509, &der);
    unsigned char* issuer = nullptr;
    const int issuer_length = i2d_X509_NAME(X509_get_issuer_name(x509), &issuer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c->pbCertEncoded), c->cbCertEncoded),
              std::string(reinterpret_cast<char*>(der), der_length));
    EXPECT_EQ(c->dwCertEncodingType, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
    ASSERT_NE(c->pCertInfo, nullptr);
    EXPECT_EQ(c->pCertInfo->dwVersion, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c->pCertInfo->Issuer.pbData), c->pCertInfo->Issuer.cbData),
              std::string(reinterpret_cast<char*>(issuer), issuer_length));
    const auto when = [](const FILETIME& t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    EXPECT_LT(when(c->pCertInfo->NotBefore), when(c->pCertInfo->NotAfter));
    OPENSSL_free(der);
    OPENSSL_free(issuer);
    X509_free(x509);

    // A check close tells that a context is still held; the context stays valid.
    EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), CRYPT_E_PENDING_CLOSE);
    EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(subject_cn(c), "Test Client");
    EXPECT_TRUE(CertFreeCertificateContext(c));
    EXPECT_FALSE(CertFreeCertificateContext(c));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

TEST_F(CertStore, IssuerAttributeSearch) {
    ASSERT_TRUE(certs_.install("client-no-ou", my_store(), "a"));
    ASSERT_TRUE(certs_.install("client", my_store(), "b"));
    HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
    ASSERT_NE(store, nullptr);
    struct Case {
        const char* name;
        const char* oid;
        std::string value;
        const char* expected;  // subject CN, null: none
        DWORD error;
    };
    const Case cases[] = {
        {"unit of the test CA", "2.5.4.11", TestCertificates::test_ou, "Test Client", 0},
        {"organisation of the other CA", "2.5.4.10", "Elsewhere", "Other Client", 0},
        {"unit nobody has", "2.5.4.11", "Nobody", nullptr, CRYPT_E_NOT_FOUND},
        {"a prefix is not the value", "2.5.4.11", "Recovery", nullptr, CRYPT_E_NOT_FOUND},
        {"values compare exactly", "2.5.4.11", "recovery clients", nullptr, CRYPT_E_NOT_FOUND},
        {"empty unit", "2.5.4.11", "", nullptr, CRYPT_E_NOT_FOUND},
        {"object identifier that is no identifier", "unit", "x", nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value = c.value;
        CERT_RDN_ATTR attr{const_cast<char*>(c.oid), CERT_RDN_ANY_TYPE,
                           {static_cast<DWORD>(value.size()), reinterpret_cast<BYTE*>(value.data())}};
        CERT_RDN rdn{1, &attr};
        SetLastError(0);
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_ISSUER_ATTR, &rdn, nullptr);
        if (c.expected) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(subject_cn(found), c.expected);
            // Searching on from it finds nothing more and gives its reference back.
            EXPECT_EQ(CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ISSUER_ATTR,
                                                 &rdn, found),
                      nullptr);
            EXPECT_FALSE(CertFreeCertificateContext(found));
        } else {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    std::string unit = TestCertificates::test_ou;
    CERT_RDN_ATTR attr{const_cast<char*>("2.5.4.11"), CERT_RDN_ANY_TYPE,
                       {static_cast<DWORD>(unit.size()), reinterpret_cast<BYTE*>(unit.data())}};
    CERT_RDN rdn{1, &attr};
    EXPECT_EQ(CertFindCertificateInStore(store, PKCS_7_ASN_ENCODING, 0, CERT_FIND_ISSUER_ATTR, &rdn, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ISSUER_ATTR, &rdn, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
