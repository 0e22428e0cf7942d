#pragma once
// The host framework's plug-in keys of this plug-in's classes:
// HKLM\SOFTWARE\Orbisent\OBGW\Plugins\<category>\{CLSID} (the CLSID braced,
// upper case), whose default value is the module path as REG_EXPAND_SZ with
// its terminating zero. Keys are in the caller's registry view.
//
// Results are HRESULTs: a Windows error e is 0x80070000 | (e & 0xFFFF)
// (a missing key 0x80070002, a caller who may not write HKLM 0x80070005), a
// failed allocation E_OUTOFMEMORY.

#include <string>
#include <string_view>

#include "com/guid.h"
#include "com/hresult.h"
#include "win32/registry.h"

// Opens the Plugins key with write access, making it when missing.
class VXLX_plugin_registrar {
public:
    VXLX_plugin_registrar();
    ~VXLX_plugin_registrar();
    VXLX_plugin_registrar(const VXLX_plugin_registrar&) = delete;
    VXLX_plugin_registrar& operator=(const VXLX_plugin_registrar&) = delete;

    // The opening's result; S_OK when the key is open.
    HRESULT result() const { return result_; }
    // Creates <category>\{CLSID} (opening one that exists) and sets its
    // default value to `module_path`; a registrar that did not open answers
    // its opening's result and writes nothing.
    HRESULT register_class(std::u16string_view category, REFCLSID clsid,
                           std::u16string_view module_path);

private:
    HKEY plugins_ = nullptr;
    HRESULT result_ = E_UNEXPECTED;
};

// Opens the Plugins key (never makes it) with write access.
class VXLX_plugin_unregistrar {
public:
    VXLX_plugin_unregistrar();
    ~VXLX_plugin_unregistrar();
    VXLX_plugin_unregistrar(const VXLX_plugin_unregistrar&) = delete;
    VXLX_plugin_unregistrar& operator=(const VXLX_plugin_unregistrar&) = delete;

    HRESULT result() const { return result_; }
    // Deletes <category>\{CLSID} unless it has subkeys, then each parent up
    // to the category that is left with neither subkeys nor values; the
    // Plugins key itself stays. Another plug-in's key or value under the
    // category keeps it (S_OK). A missing key: 0x80070002.
    HRESULT unregister_class(std::u16string_view category, REFCLSID clsid);

private:
    HKEY plugins_ = nullptr;
    HRESULT result_ = E_UNEXPECTED;
};

// The tray class under TrayIcon, each with a registrar of its own.
HRESULT register_tray_plugin(std::u16string_view module_path);
HRESULT unregister_tray_plugin();
