// Apartments per thread, the once-per-process security call, activation of
// built-in and registered in-process classes, and proxy blankets. Every
// object lives in the caller's process.

#include "com/activation.h"

#include <atomic>

#include "com/builtin_class.h"
#include "com/com_test_hooks.h"
#include "com/object.h"
#include "inproc_servers.h"
#include "local_server.h"

namespace {

// Kept per thread. The model means something only while depth is above 0, because the first
// CoInitializeEx after a full unwind overwrites it.
struct Apartment {
    unsigned depth = 0;  // successful CoInitializeEx calls not yet balanced
    DWORD model = COINIT_MULTITHREADED;
};

thread_local Apartment apartment;
std::atomic<bool> security_set{false};
// Counts threads whose depth is above 0, not calls: it moves only when a thread's depth leaves or
// returns to 0.
std::atomic<unsigned> open_apartments{0};

// A built-in class reached through CoGetClassObject: a factory over its
// creation function. Built-in classes are not aggregatable.
class BuiltinFactory : public com::Object<IClassFactory, IID_IClassFactory> {
public:
    explicit BuiltinFactory(com::CreateFunction create) : create_(create) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        return outer ? CLASS_E_NOAGGREGATION : create_(iid, object);
    }
    // The factory keeps no lock count, so locking and unlocking both succeed without effect.
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    com::CreateFunction create_;
};

}  // namespace

namespace com {
bool apartment_initialized() { return apartment.depth > 0; }
}  // namespace com

HRESULT CoInitializeEx(LPVOID, DWORD model) {
    if (const HRESULT failure = com::injected_failure(com::ComCall::initialize)) return failure;
    // Only the apartment-threaded bit takes part in the comparison, so calls that differ in other
    // flags still agree on the model.
    const DWORD wanted = model & COINIT_APARTMENTTHREADED;
    // Refused before the depth changes, so a call that fails here must not be balanced by
    // CoUninitialize.
    if (apartment.depth > 0 && apartment.model != wanted) return RPC_E_CHANGED_MODE;
    apartment.model = wanted;
    // The depth rises on this path too, so an S_FALSE answer also needs its own CoUninitialize. On
    // a fresh thread the first call sees 0 and goes on to count the apartment; the second sees 1
    // and stops here with depth 2.
    if (apartment.depth++ > 0) return S_FALSE;
    ++open_apartments;
    return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    // A surplus call returns at depth 0 without wrapping the unsigned counter. From depth 2, the
    // first call leaves 1 and returns; the second reaches 0 and closes the apartment.
    if (apartment.depth == 0 || --apartment.depth > 0) return;
    if (--open_apartments == 0) com::free_all_servers();
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR descriptor, LONG, void*, void*, DWORD, DWORD,
                             void*, DWORD, void*) {
    if (const HRESULT failure = com::injected_failure(com::ComCall::initialize_security))
        return failure;
    if (apartment.depth == 0) return CO_E_NOTINITIALIZED;
    DWORD error = 0;
    std::optional<win32::StoredDacl> dacl = win32::dacl_of(descriptor, error);
    if (error) return E_INVALIDARG;
    // The flag is taken only after the descriptor has been read, so a bad descriptor does not use
    // up the one successful call. The atomic exchange lets one of several racing threads through.
    if (security_set.exchange(true)) return RPC_E_TOO_LATE;
    com::set_call_permission(std::move(dacl));
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* server_info, REFIID iid,
                         LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (server_info) return E_INVALIDARG;
    if (apartment.depth == 0) return CO_E_NOTINITIALIZED;
    if (context & CLSCTX_INPROC_SERVER) {
        if (const com::CreateFunction create = com::find_builtin_class(clsid)) {
            auto* factory = new BuiltinFactory(create);
            const HRESULT hr = factory->QueryInterface(iid, object);
            // The factory starts with one reference. A successful query makes it 2 and this
            // Release leaves the caller's 1; after a failed query it drops to 0 and deletes the
            // factory.
            factory->Release();
            return hr;
        }
        const HRESULT hr = com::inproc_class_object(clsid, iid, object);
        // Only "not registered" falls through to the local server; another failure is the final
        // answer, as success is.
        if (hr != REGDB_E_CLASSNOTREG) return hr;
    }
    if (!(context & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
    return com::local_class_object(clsid, iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (const HRESULT failure = com::injected_failure(com::ComCall::create_instance))
        return failure;
    if (apartment.depth == 0) return CO_E_NOTINITIALIZED;
    if (context & CLSCTX_INPROC_SERVER) {
        if (const com::CreateFunction create = com::find_builtin_class(clsid))
            return outer ? CLASS_E_NOAGGREGATION : create(iid, object);
        const HRESULT hr = com::inproc_create_instance(clsid, outer, iid, object);
        if (hr != REGDB_E_CLASSNOTREG) return hr;
    }
    if (!(context & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
    // An object in another process cannot be aggregated.
    if (outer) return CLASS_E_NOAGGREGATION;
    return com::local_create_instance(clsid, iid, object);
}

void CoFreeUnusedLibraries() { com::free_unused_servers(); }

// The blanket settings are ignored; only a null proxy is refused.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
    if (const HRESULT failure = com::injected_failure(com::ComCall::set_proxy_blanket))
        return failure;
    return proxy ? S_OK : E_INVALIDARG;
}
