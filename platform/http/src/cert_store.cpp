// System certificate stores over folders of PEM files: opening the current
// user's "MY", enumeration, the issuer-attribute search and closing.

#include "http/cert_store.h"

#include <openssl/objects.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "certificate.h"
#include "machine/machine.h"
#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/text.h"

namespace {

struct Store {
    std::vector<std::shared_ptr<http::Certificate>> certificates;
};

struct StoreTable {
    std::mutex mutex;
    std::map<HCERTSTORE, std::shared_ptr<Store>> open;
    std::uintptr_t next = 0x5C0000;
};

StoreTable& stores() {
    static StoreTable* t = new StoreTable;
    return *t;
}

std::shared_ptr<Store> store_of(HCERTSTORE handle) {
    StoreTable& t = stores();
    std::lock_guard lock(t.mutex);
    const auto it = t.open.find(handle);
    return it == t.open.end() ? nullptr : it->second;
}

PCCERT_CONTEXT fail_null(DWORD error) {
    SetLastError(error);
    return nullptr;
}

// Where the search goes on: after `previous` (which must be of this store),
// else at the start. False for a context of another store.
bool position_after(const Store& store, PCCERT_CONTEXT previous, std::size_t& index) {
    index = 0;
    if (!previous) return true;
    for (std::size_t i = 0; i < store.certificates.size(); ++i) {
        if (store.certificates[i].get() == previous) return index = i + 1, true;
    }
    return false;
}

// Every attribute of `rdn` present in `name` with the same text.
bool name_has_attributes(const X509_NAME* name, const CERT_RDN& rdn) {
    for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
        const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[a];
        ASN1_OBJECT* oid = OBJ_txt2obj(attr.pszObjId, 1);
        const std::string wanted = win32::utf16_to_utf8(win32::ansi_to_utf16(std::string_view(
            reinterpret_cast<const char*>(attr.Value.pbData), attr.Value.cbData)));
        bool found = false;
        for (int i = X509_NAME_get_index_by_OBJ(name, oid, -1); i >= 0 && !found;
             i = X509_NAME_get_index_by_OBJ(name, oid, i)) {
            const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
            unsigned char* text = nullptr;
            const int n = ASN1_STRING_to_UTF8(&text, value);
            found = n >= 0 && std::string_view(reinterpret_cast<char*>(text), n) == wanted;
            OPENSSL_free(text);
        }
        ASN1_OBJECT_free(oid);
        if (!found) return false;
    }
    return true;
}

bool valid_search(DWORD encoding, DWORD find_flags, DWORD find_type, const void* find_para) {
    if ((encoding & X509_ASN_ENCODING) == 0 || find_flags != 0 ||
        find_type != CERT_FIND_ISSUER_ATTR || !find_para)
        return false;
    const auto* rdn = static_cast<const CERT_RDN*>(find_para);
    if (rdn->cRDNAttr != 0 && !rdn->rgRDNAttr) return false;
    for (DWORD a = 0; a < rdn->cRDNAttr; ++a) {
        const CERT_RDN_ATTR& attr = rdn->rgRDNAttr[a];
        if (!attr.pszObjId || (attr.Value.cbData != 0 && !attr.Value.pbData)) return false;
        ASN1_OBJECT* oid = OBJ_txt2obj(attr.pszObjId, 1);
        if (!oid) return false;
        ASN1_OBJECT_free(oid);
    }
    return true;
}

}  // namespace

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY provider, LPCWSTR store_name) {
    if (provider != 0 || !store_name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::filesystem::path root = machine::current_config().https.cert_store;
    if (!win32::equals_ignore_case(store_name, u"MY") || root.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const win32::Principal user = win32::principal_of(win32::process_identity());
    const std::filesystem::path folder = root / win32::utf16_to_utf8(user.user.text()) / "MY";

    auto store = std::make_shared<Store>();
    StoreTable& t = stores();
    HCERTSTORE handle;
    {
        std::lock_guard lock(t.mutex);
        handle = reinterpret_cast<HCERTSTORE>(t.next += 4);
    }
    store->certificates = http::load_store_folder(folder, handle);
    std::lock_guard lock(t.mutex);
    t.open[handle] = std::move(store);
    return handle;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE handle, PCCERT_CONTEXT previous) {
    return CertFindCertificateInStore(handle, X509_ASN_ENCODING, 0, 0, nullptr, previous);
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE handle, DWORD encoding, DWORD find_flags,
                                          DWORD find_type, const void* find_para,
                                          PCCERT_CONTEXT previous) {
    // find_type 0 with no parameter is the enumeration above.
    const bool any = find_type == 0 && !find_para && find_flags == 0;
    const std::shared_ptr<Store> store = store_of(handle);
    std::size_t index = 0;
    const bool placed = store && position_after(*store, previous, index);
    if (previous && !http::release(previous)) return fail_null(ERROR_INVALID_PARAMETER);
    if (!store) return fail_null(ERROR_INVALID_HANDLE);
    if (!placed || (!any && !valid_search(encoding, find_flags, find_type, find_para)))
        return fail_null(ERROR_INVALID_PARAMETER);
    for (; index < store->certificates.size(); ++index) {
        const auto& c = store->certificates[index];
        if (any ||
            name_has_attributes(X509_get_issuer_name(c->x509()), *static_cast<const CERT_RDN*>(find_para)))
            return http::hand_out(c);
    }
    return fail_null(CRYPT_E_NOT_FOUND);
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    if (!context) return TRUE;
    return http::release(context) ? TRUE : win32::fail(ERROR_INVALID_PARAMETER);
}

BOOL CertCloseStore(HCERTSTORE handle, DWORD flags) {
    std::shared_ptr<Store> store;
    {
        StoreTable& t = stores();
        std::lock_guard lock(t.mutex);
        const auto it = t.open.find(handle);
        if (it == t.open.end()) return win32::fail(ERROR_INVALID_HANDLE);
        store = std::move(it->second);
        t.open.erase(it);
    }
    if ((flags & CERT_CLOSE_STORE_CHECK_FLAG) != 0) {
        for (const auto& c : store->certificates) {
            if (http::certificate_of(c.get())) return win32::fail(CRYPT_E_PENDING_CLOSE);
        }
    }
    return TRUE;
}
