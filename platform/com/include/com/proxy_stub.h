#pragma once
// The proxy/stub run-time entry points a server that carries marshalling
// code for its own interfaces merges in: registration as registry effects,
// and the proxy/stub class object. The calls themselves are marshalled by
// the local-server layer; here the class only answers for itself.
//
// Registering writes, for each interface of the file,
//   HKCR\Interface\{IID} = name, NumMethods = "<count>",
//   ProxyStubClsid32 = the proxy/stub class
// and HKCR\CLSID\{proxy/stub class} = "PSFactoryBuffer" with InprocServer32
// = the module's path and ThreadingModel "Both"; unregistering removes the
// same keys. Registry failures give HRESULT_FROM_WIN32.

#include <atomic>
#include <span>

#include "com/unknown.h"

namespace com {

struct ProxiedInterface {
    const IID* iid;
    const char16_t* name;
    ULONG method_count;  // IUnknown's three included
};

// What the generated proxy file describes: its interfaces, and the count of
// its class objects alive (which keeps the module loaded).
struct ProxyFile {
    std::span<const ProxiedInterface> interfaces;
    mutable std::atomic<LONG> live_objects{0};
};

}  // namespace com

// `module` is the server module holding the file (its path is registered).
HRESULT NdrDllRegisterProxy(HMODULE module, const com::ProxyFile& file, const CLSID* proxy_stub_clsid);
HRESULT NdrDllUnregisterProxy(HMODULE module, const com::ProxyFile& file, const CLSID* proxy_stub_clsid);

// The proxy/stub class object for `proxy_stub_clsid` (answering IUnknown);
// CLASS_E_CLASSNOTAVAILABLE for another class, E_NOINTERFACE for another
// interface.
HRESULT NdrDllGetClassObject(REFCLSID clsid, REFIID iid, void** object, const com::ProxyFile& file,
                             const CLSID* proxy_stub_clsid);

// S_OK when none of the file's class objects is alive, else S_FALSE.
HRESULT NdrDllCanUnloadNow(const com::ProxyFile& file);
