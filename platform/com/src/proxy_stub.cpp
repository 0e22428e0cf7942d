// Proxy/stub registration as a registrar script run both ways, and the
// proxy/stub class object that keeps its file's module loaded while it lives.

#include "com/proxy_stub.h"

#include <string>
#include <vector>

#include "com/guid_text.h"
#include "com/registrar.h"
#include "com/server_module.h"
#include "win32/text.h"

namespace {

// Builds one registrar script from a file's interface list and hands it to the registrar in either
// direction, so registering and unregistering cannot drift apart. The script carries placeholders,
// and the matching replacements are collected alongside it in the same loop. A null class id is
// refused with E_INVALIDARG before anything is built. The class object half is separate: creating
// and deleting a factory moves the file's live object count, and NdrDllCanUnloadNow answers from
// that count.
HRESULT run(HMODULE module, const com::ProxyFile& file, const CLSID* clsid, bool do_register) {
    if (!clsid) return E_INVALIDARG;
    std::vector<com::Replacement> replacements;
    std::u16string script = u"HKCR {\n NoRemove Interface {\n";
    for (std::size_t i = 0; i < file.interfaces.size(); ++i) {
        const com::ProxiedInterface& proxied = file.interfaces[i];
        // The index makes the placeholder names unique: entry 0 uses %IID0% and %NAME0%, entry 1
        // uses %IID1% and %NAME1%.
        const std::u16string n = win32::utf8_to_utf16(std::to_string(i));
        script += u"  ForceRemove '%IID" + n + u"%' = s '%NAME" + n + u"%' {\n" +
                  u"   NumMethods = s '" + win32::utf8_to_utf16(std::to_string(proxied.method_count)) +
                  u"'\n   ProxyStubClsid32 = s '%PSCLSID%'\n  }\n";
        replacements.emplace_back(u"IID" + n, com::guid_text(*proxied.iid));
        replacements.emplace_back(u"NAME" + n, proxied.name);
    }
    // CLSID is NoRemove, so unregistering leaves that shared parent; the class key below it is
    // ForceRemove and goes with its whole subtree.
    script += u" }\n NoRemove CLSID {\n  ForceRemove '%PSCLSID%' = s 'PSFactoryBuffer' {\n"
              u"   InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Both' }\n  }\n }\n}\n";
    replacements.emplace_back(u"PSCLSID", com::guid_text(*clsid));
    // MODULE must be defined even when unregistering, because the script still mentions it and an
    // unknown name fails the parse. The path itself is then not needed.
    replacements.emplace_back(u"MODULE", do_register ? com::module_path_of(module) : std::u16string());
    return com::run_registry_script(script, replacements, do_register);
}

// The proxy/stub class object; the marshaller of the local-server layer
// gives it its work.
class ProxyStubFactory final : public IUnknown {
public:
    explicit ProxyStubFactory(const com::ProxyFile& file) : file_(file) { ++file_.live_objects; }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IUnknown*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

private:
    ~ProxyStubFactory() { --file_.live_objects; }
    const com::ProxyFile& file_;
    // Starts at zero, so a creator has to AddRef before the first Release.
    std::atomic<ULONG> references_{0};
};

}  // namespace

HRESULT NdrDllRegisterProxy(HMODULE module, const com::ProxyFile& file, const CLSID* proxy_stub_clsid) {
    return run(module, file, proxy_stub_clsid, true);
}

HRESULT NdrDllUnregisterProxy(HMODULE module, const com::ProxyFile& file, const CLSID* proxy_stub_clsid) {
    return run(module, file, proxy_stub_clsid, false);
}

HRESULT NdrDllGetClassObject(REFCLSID clsid, REFIID iid, void** object, const com::ProxyFile& file,
                             const CLSID* proxy_stub_clsid) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!proxy_stub_clsid || !(clsid == *proxy_stub_clsid)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new ProxyStubFactory(file);
    // Holds the object across QueryInterface. If that refuses the interface, the Release below
    // drops the count from 1 to 0 and deletes the factory; if it succeeds, the caller's reference
    // is what remains.
    factory->AddRef();
    const HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

HRESULT NdrDllCanUnloadNow(const com::ProxyFile& file) {
    return file.live_objects.load() == 0 ? S_OK : S_FALSE;
}
