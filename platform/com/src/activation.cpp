// Apartments per thread, the once-per-process security call, creation of
// built-in classes and proxy blankets. There is no marshalling yet: every
// object lives in the caller's process.

#include "com/activation.h"

#include <atomic>

#include "com/builtin_class.h"
#include "com/com_test_hooks.h"

namespace {

struct Apartment {
    unsigned depth = 0;  // successful CoInitializeEx calls not yet balanced
    DWORD model = COINIT_MULTITHREADED;
};

thread_local Apartment apartment;
std::atomic<bool> security_set{false};

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD model) {
    if (const HRESULT failure = com::injected_failure(com::ComCall::initialize)) return failure;
    const DWORD wanted = model & COINIT_APARTMENTTHREADED;
    if (apartment.depth > 0 && apartment.model != wanted) return RPC_E_CHANGED_MODE;
    apartment.model = wanted;
    return apartment.depth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (apartment.depth > 0) --apartment.depth;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, void*, void*, DWORD, DWORD, void*,
                             DWORD, void*) {
    if (const HRESULT failure = com::injected_failure(com::ComCall::initialize_security))
        return failure;
    if (apartment.depth == 0) return CO_E_NOTINITIALIZED;
    return security_set.exchange(true) ? RPC_E_TOO_LATE : S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (const HRESULT failure = com::injected_failure(com::ComCall::create_instance))
        return failure;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (apartment.depth == 0) return CO_E_NOTINITIALIZED;
    const com::CreateFunction create = com::find_builtin_class(clsid);
    if (!create || !(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    return create(iid, object);
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
    if (const HRESULT failure = com::injected_failure(com::ComCall::set_proxy_blanket))
        return failure;
    return proxy ? S_OK : E_INVALIDARG;
}
