// The host framework's keys of the domain plug-in libraries.

#include "host_keys.h"

#include <string>

#include "com/guid_text.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

// Writes and deletes the registry keys that describe the product and its domain classes to the
// host framework. VXLX_write_host_keys gets the module path first, then writes the product entry,
// then one subkey per class, and the first Win32 error travels back up to be turned into an
// HRESULT. The caller's view flag goes into each open or create made directly under
// HKEY_LOCAL_MACHINE, so writing and deleting must be given the same view to meet the same keys.
constexpr WCHAR dependency_key[] = u"Software\\Orbisent\\Dependency";
constexpr WCHAR product_key[] = u"Quorvane KRD";
constexpr WCHAR product_caption[] = u"Drive Encryption for LX Guardwell";
constexpr WCHAR domains_key[] = u"Software\\Orbisent\\OBGW\\Plugins\\System\\AuthenticationDomains";
constexpr WCHAR domain_key[] = u"KRD";

using Key = win32::UniqueKey;

// Opens `name` under `parent`, creating it when it does not open.
LONG open_or_create(HKEY parent, const WCHAR* name, REGSAM view, Key& key) {
    if (RegOpenKeyExW(parent, name, 0, KEY_READ | KEY_WRITE | view, key.put()) == ERROR_SUCCESS)
        return ERROR_SUCCESS;
    // Reached after any failed open, not just for a missing key; the error the caller sees is the
    // one from this call.
    return RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ | KEY_WRITE | view, nullptr, key.put(), nullptr);
}

LONG set_text(HKEY key, const WCHAR* name, const WCHAR* text) {
    const std::u16string value(text);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

// Called only after a failure, so 0 must not turn into S_OK: it gives E_UNEXPECTED. Error 5
// (access denied) gives 0x80070005.
HRESULT registry_result(LONG error) {
    return error > 0 || error < 0 ? HRESULT_FROM_WIN32(error) : E_UNEXPECTED;
}

LONG write_product(REGSAM view) {
    Key dependency;
    Key product;
    if (const LONG e = open_or_create(HKEY_LOCAL_MACHINE, dependency_key, view, dependency)) return e;
    if (const LONG e = open_or_create(dependency.get(), product_key, view, product)) return e;
    return set_text(product.get(), u"ProductCaption", product_caption);
}

LONG write_domain_classes(REGSAM view, const WCHAR* path, std::span<const CLSID> classes) {
    Key domains;
    Key domain;
    if (const LONG e = open_or_create(HKEY_LOCAL_MACHINE, domains_key, view, domains)) return e;
    if (const LONG e = open_or_create(domains.get(), domain_key, view, domain)) return e;
    // Stops at the first class that fails; the classes before it stay registered.
    for (const CLSID& clsid : classes)
        if (const LONG e = register_domain_class(clsid, domain.get(), path)) return e;
    return ERROR_SUCCESS;
}

// The parent is opened in the wanted view and the subtree is deleted relative to it, because
// SHDeleteKeyW takes no view flag of its own. The parent key itself stays.
void delete_subtree(const WCHAR* parent_name, const WCHAR* name, REGSAM view) {
    Key parent;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, parent_name, 0, KEY_READ | KEY_WRITE | view,
                      parent.put()) == ERROR_SUCCESS)
        SHDeleteKeyW(parent.get(), name);
}

}  // namespace

LONG register_domain_class(REFCLSID clsid, HKEY parent, const WCHAR* path) {
    const std::u16string name = com::guid_text(clsid);
    Key key;
    // No view flag here: the key is made relative to `parent`, which write_domain_classes has
    // opened in the caller's view.
    if (const LONG e = RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_READ | KEY_WRITE, nullptr, key.put(), nullptr))
        return e;
    // The empty name addresses the key's default value.
    return set_text(key.get(), u"", path);
}

HRESULT VXLX_write_host_keys(REGSAM view, HMODULE module, std::span<const CLSID> classes) {
    // One character more than a path may have, so a longer one shows as cut.
    WCHAR path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH + 1);
    if (length == 0) return registry_result(static_cast<LONG>(GetLastError()));
    // A cut path fills the buffer and returns MAX_PATH + 1, that is 261, while a path of exactly
    // 260 characters still passes.
    if (length > MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    if (const LONG e = write_product(view)) return registry_result(e);
    if (const LONG e = write_domain_classes(view, path, classes)) return registry_result(e);
    return S_OK;
}

void VXLX_delete_host_keys(REGSAM view) {
    delete_subtree(domains_key, domain_key, view);
    delete_subtree(dependency_key, product_key, view);
}
