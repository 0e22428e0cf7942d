#pragma once
// The host framework's keys of the domain plug-in libraries: the product's
// entry under HKLM\Software\Orbisent\Dependency ("Quorvane KRD",
// `ProductCaption`) and one subkey per domain class under
// HKLM\Software\Orbisent\OBGW\Plugins\System\AuthenticationDomains\KRD,
// named by the braced CLSID, whose default value is the library's path.
// The in-process library writes them in the 32-bit view, the 64-bit proxy
// library in the native view: the view is the caller's.

#include <span>

#include "com/guid.h"
#include "com/hresult.h"
#include "win32/module.h"
#include "win32/registry.h"

// Creates `{CLSID}` (braced, upper case) under `parent` with `path` as its
// default REG_SZ value. The Win32 error of the first failing call, else 0.
LONG register_domain_class(REFCLSID clsid, HKEY parent, const WCHAR* path);

// Writes the host keys in `view` (KEY_WOW64_32KEY or KEY_WOW64_64KEY) for
// `classes`, in that order, with the full path of `module`. The path is
// taken first: one over MAX_PATH characters gives 0x8007007A before any key
// is touched (never a cut path). Keys that exist are opened, not replaced;
// `ProductCaption` is overwritten. The first failing registry call ends the
// run: a positive Win32 error e gives 0x80070000 | (e & 0xFFFF), anything
// else E_UNEXPECTED; keys written so far stay. S_OK on success.
HRESULT VXLX_write_host_keys(REGSAM view, HMODULE module, std::span<const CLSID> classes);

// Deletes `KRD` and "Quorvane KRD" with everything below them in `view`.
// Missing or undeletable keys are not reported.
void VXLX_delete_host_keys(REGSAM view);
