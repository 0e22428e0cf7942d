#pragma once
// The certificate store calls the system makes. A system store is a folder
// of PEM files: "MY" of the current user is <[https] CertStore>/<user SID>/MY/
// (CertStore defaults to certs/ in the machine directory). Each certificate
// is <name>.crt; its private key, when it has one, is <name>.key beside it
// (readable by its owner only: a key others may read is skipped, and so is a
// key that does not belong to its certificate; both are traced). Files are
// read in sorted order when the store opens; malformed files and keys
// without a certificate are skipped.
//
// A CERT_CONTEXT is counted: enumeration and find hand out a reference that
// the next call or CertFreeCertificateContext gives back. A context stays
// valid until its last reference is gone, even after its store was closed.
// Thread-safe.

#include "win32/time.h"
#include "win32/types.h"

using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = ULONG_PTR;

struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using CERT_RDN_VALUE_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};

// What a context tells about its certificate: version, serial number
// (little-endian, as the platform keeps it), issuer and subject (DER names)
// and validity. The algorithm, key and extension fields are left empty.
struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    void* rgExtension;
};

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;  // the certificate's DER bytes
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// One attribute of a relative distinguished name: an object identifier in
// dotted form ("2.5.4.11") and its value's bytes in the ANSI code page.
struct CERT_RDN_ATTR {
    LPSTR pszObjId;
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};

struct CERT_RDN {
    DWORD cRDNAttr;
    CERT_RDN_ATTR* rgRDNAttr;
};

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
inline constexpr DWORD CERT_RDN_ANY_TYPE = 0;
inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CERT_FIND_ISSUER_ATTR = 0x00030004;
inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
inline constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_PENDING_CLOSE = 0x8009201E;

// "MY" (any case) of the current user; any other name gives null with 2.
// `provider` must be 0. A user without a store folder gets an empty store.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY provider, LPCWSTR store_name);

// The certificate after `previous` (null: the first), in file order; the
// reference to `previous` is given back. Null with CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);

// The next certificate after `previous` matching the search; the reference
// to `previous` is given back. CERT_FIND_ANY (null `find_para`) takes every
// certificate. CERT_FIND_ISSUER_ATTR: `find_para` is a CERT_RDN whose every
// attribute must be in the certificate's issuer with the same object
// identifier and, whatever its string type, the same text (compared exactly,
// the given bytes read in the ANSI code page). `encoding` must include
// X509_ASN_ENCODING; `find_flags` must be 0. Null with CRYPT_E_NOT_FOUND
// when nothing matches, 87 for a bad search.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD find_flags,
                                          DWORD find_type, const void* find_para,
                                          PCCERT_CONTEXT previous);

// Gives back one reference; null is fine. FALSE with 87 for a pointer that
// is not a live context.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// Closes the store; its contexts stay valid until freed. With
// CERT_CLOSE_STORE_CHECK_FLAG the store is closed all the same, but FALSE
// with CRYPT_E_PENDING_CLOSE tells that contexts are still held. FALSE with
// 6 for a store that is not open.
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
