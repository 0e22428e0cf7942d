// The WMI locator: the built-in class CLSID_WbemLocator, whose
// ConnectServer hands the caller the services of a registered provider.

#include <new>

#include "com/builtin_class.h"
#include "com/object.h"
#include "wmi/provider.h"

// Turns a namespace path into services: the class object registered at the end creates a Locator,
// whose ConnectServer looks the path up in the provider table and lets the provider found make the
// services. The locator keeps no state, so a call sees the table as it stands at that moment.
const CLSID CLSID_WbemLocator{0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

namespace {

class Locator final : public com::Object<IWbemLocator, IID_IWbemLocator>, wmi::Counted {
public:
    HRESULT ConnectServer(const BSTR resource, const BSTR, const BSTR, const BSTR, LONG,
                          const BSTR, IWbemContext*, IWbemServices** services) override {
        if (!services) return WBEM_E_INVALID_PARAMETER;
        *services = nullptr;
        if (!resource) return WBEM_E_INVALID_PARAMETER;
        // Holding the shared pointer keeps the provider alive through connect, even if its name is
        // unregistered meanwhile.
        const auto provider = wmi::find_provider({resource, SysStringLen(resource)});
        if (!provider) return WBEM_E_INVALID_NAMESPACE;
        return provider->connect(services);
    }
};

HRESULT create_locator(REFIID iid, void** object) {
    auto* locator = new (std::nothrow) Locator;
    if (!locator) return E_OUTOFMEMORY;
    // QueryInterface takes the caller's own reference, so the Release drops just the one from
    // construction; if the interface is refused, it frees the locator.
    const HRESULT hr = locator->QueryInterface(iid, object);
    locator->Release();
    return hr;
}

const com::BuiltinClass locator_class(CLSID_WbemLocator, create_locator);

}  // namespace
