// Writing and removing the host's plug-in keys of one class.

#include "plugin_registrar.h"

#include <new>
#include <string>

#include "com/guid_text.h"
#include "obgw/obgw_host.h"
#include "tray_plugin.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

// Relative paths are opened under the Plugins handle, so it reads too.
constexpr REGSAM plugins_access = KEY_READ | KEY_WRITE;

using OpenKey = win32::UniqueKey;

std::u16string class_path(std::u16string_view category, REFCLSID clsid) {
    std::u16string path(category);
    path += u'\\';
    path += com::guid_text(clsid);
    return path;
}

// Whether the key at `path` may go: our own class key when it has no
// subkeys, a parent only when nothing at all is left in it.
LSTATUS may_delete(HKEY plugins, const std::u16string& path, bool own_key, bool& deletable) {
    OpenKey key;
    if (const LSTATUS e = RegOpenKeyExW(plugins, path.c_str(), 0, KEY_READ, key.put())) return e;
    DWORD subkeys = 0;
    DWORD values = 0;
    if (const LSTATUS e = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr,
                                           nullptr, &values, nullptr, nullptr, nullptr, nullptr))
        return e;
    deletable = subkeys == 0 && (own_key || values == 0);
    return ERROR_SUCCESS;
}

}  // namespace

VXLX_plugin_registrar::VXLX_plugin_registrar() {
    result_ = HRESULT_FROM_WIN32(RegCreateKeyExW(HKEY_LOCAL_MACHINE, OBGW_PLUGINS_KEY, 0, nullptr,
                                                 REG_OPTION_NON_VOLATILE, plugins_access, nullptr,
                                                 &plugins_, nullptr));
    if (result_ != S_OK) plugins_ = nullptr;
}

VXLX_plugin_registrar::~VXLX_plugin_registrar() {
    if (plugins_) RegCloseKey(plugins_);
}

// The value carries its terminating zero, so a reader that takes the
// stored bytes as they are never runs past the path.
HRESULT VXLX_plugin_registrar::register_class(std::u16string_view category, REFCLSID clsid,
                                              std::u16string_view module_path) {
    if (!plugins_) return result_;
    try {
        const std::u16string path = class_path(category, clsid);
        const std::u16string value(module_path);
        OpenKey key;
        if (const LSTATUS e = RegCreateKeyExW(plugins_, path.c_str(), 0, nullptr,
                                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                              key.put(), nullptr))
            return HRESULT_FROM_WIN32(e);
        return HRESULT_FROM_WIN32(RegSetValueExW(
            key.get(), nullptr, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
            static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

VXLX_plugin_unregistrar::VXLX_plugin_unregistrar() {
    result_ = HRESULT_FROM_WIN32(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, OBGW_PLUGINS_KEY, 0, plugins_access, &plugins_));
    if (result_ != S_OK) plugins_ = nullptr;
}

VXLX_plugin_unregistrar::~VXLX_plugin_unregistrar() {
    if (plugins_) RegCloseKey(plugins_);
}

// From the class key up through the category's parts: each emptied key goes,
// the first one still holding something ends the walk.
HRESULT VXLX_plugin_unregistrar::unregister_class(std::u16string_view category, REFCLSID clsid) {
    if (!plugins_) return result_;
    try {
        std::u16string path = class_path(category, clsid);
        for (bool own_key = true; !path.empty(); own_key = false) {
            bool deletable = false;
            if (const LSTATUS e = may_delete(plugins_, path, own_key, deletable))
                return HRESULT_FROM_WIN32(e);
            if (!deletable) return S_OK;
            if (const LSTATUS e = RegDeleteKeyW(plugins_, path.c_str()))
                return HRESULT_FROM_WIN32(e);
            const std::size_t cut = path.rfind(u'\\');
            path.erase(cut == std::u16string::npos ? 0 : cut);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT register_tray_plugin(std::u16string_view module_path) {
    VXLX_plugin_registrar registrar;
    return registrar.register_class(OBGW_CATEGORY_TRAY_ICON, CLSID_VxLxKrdIOBGWTrayInterface,
                                    module_path);
}

HRESULT unregister_tray_plugin() {
    VXLX_plugin_unregistrar unregistrar;
    return unregistrar.unregister_class(OBGW_CATEGORY_TRAY_ICON, CLSID_VxLxKrdIOBGWTrayInterface);
}
