// Registry activation of in-process servers: HKCR\CLSID\{clsid}\InprocServer32
// names the module, LoadLibraryW loads it, DllGetClassObject answers. One
// recursive lock covers every load, call into a server's exports and free,
// so a server is never freed while COM is inside it; recursive because a
// server may itself create objects while it answers.

#include "inproc_servers.h"

#include <mutex>
#include <string>
#include <vector>

#include "com/class_factory.h"
#include "com/com_ptr.h"
#include "com/guid_text.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace com {
namespace {

struct Servers {
    std::recursive_mutex lock;
    std::vector<HMODULE> loaded;  // one LoadLibraryW reference each
};

Servers& servers() {
    static Servers* s = new Servers;  // servers may be freed from static destructors
    return *s;
}

template <class Function>
Function export_of(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(GetProcAddress(module, name));
}

// The module path the class's InprocServer32 key names, or REGDB_E_CLASSNOTREG.
HRESULT registered_path(REFCLSID clsid, std::u16string& path) {
    const auto value =
        class_registry_text(u"CLSID\\" + guid_text(clsid) + u"\\InprocServer32", nullptr);
    if (!value || value->empty()) return REGDB_E_CLASSNOTREG;
    path = *value;
    return S_OK;
}

// Loads (or finds) the server; COM keeps exactly one reference of its own.
HRESULT load_server(const std::u16string& path, HMODULE& module) {
    module = LoadLibraryW(path.c_str());
    if (!module) {
        const DWORD error = GetLastError();
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    std::vector<HMODULE>& loaded = servers().loaded;
    for (HMODULE held : loaded) {
        if (held == module) {
            FreeLibrary(module);  // already held once
            return S_OK;
        }
    }
    loaded.push_back(module);
    return S_OK;
}

void free_server(std::size_t index) {
    std::vector<HMODULE>& loaded = servers().loaded;
    const HMODULE module = loaded[index];
    loaded.erase(loaded.begin() + static_cast<std::ptrdiff_t>(index));
    FreeLibrary(module);
}

}  // namespace

HRESULT inproc_class_object(REFCLSID clsid, REFIID iid, void** object) {
    std::u16string path;
    if (const HRESULT hr = registered_path(clsid, path); FAILED(hr)) return hr;
    std::lock_guard lock(servers().lock);
    HMODULE module = nullptr;
    if (const HRESULT hr = load_server(path, module); FAILED(hr)) return hr;
    const auto get = export_of<DllGetClassObjectFunction>(module, "DllGetClassObject");
    if (!get) return CO_E_ERRORINDLL;
    return get(clsid, iid, object);
}

HRESULT inproc_create_instance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object) {
    std::lock_guard lock(servers().lock);
    ComPtr<IClassFactory> factory;
    if (const HRESULT hr = inproc_class_object(clsid, IID_IClassFactory, factory.put_void()); FAILED(hr))
        return hr;
    return factory->CreateInstance(outer, iid, object);
}

void free_unused_servers() {
    std::lock_guard lock(servers().lock);
    std::vector<HMODULE>& loaded = servers().loaded;
    for (std::size_t i = loaded.size(); i-- > 0;) {
        if (i >= loaded.size()) continue;  // a detaching server may have freed others
        const auto can_unload = export_of<DllCanUnloadNowFunction>(loaded[i], "DllCanUnloadNow");
        if (can_unload && can_unload() == S_OK) free_server(i);
    }
}

void free_all_servers() {
    std::lock_guard lock(servers().lock);
    while (!servers().loaded.empty()) free_server(servers().loaded.size() - 1);
}

std::optional<std::u16string> class_registry_text(const std::u16string& key_path,
                                                  const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key_path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0, size = 0;
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    std::u16string value(size / sizeof(WCHAR), u'\0');
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0)
        status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
    else
        status = ERROR_FILE_NOT_FOUND;
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return std::u16string(value.c_str());  // up to the terminator the value holds
}

}  // namespace com
