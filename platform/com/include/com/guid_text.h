#pragma once
// Making new GUIDs, writing them as text and reading them back, as the
// system names machines, classes and objects with them.

#include <string>

#include "com/guid.h"
#include "win32/types.h"

using LPOLESTR = WCHAR*;
using LPCOLESTR = const WCHAR*;

// A new random (version 4) GUID from the platform's random source. S_OK, or
// E_POINTER for a null `guid`, or the random source's error as an HRESULT.
HRESULT CoCreateGuid(GUID* guid);

// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case, 38 characters
// and a NUL) and returns 39; a buffer of fewer than 39 characters (or null)
// gets nothing and returns 0.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity);

// The braced upper-case text of a class id in a block from CoTaskMemAlloc,
// which the caller frees with CoTaskMemFree. E_INVALIDARG for a null `text`,
// E_OUTOFMEMORY.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);

// Reads "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in any case. Anything else
// (no braces, wrong length or group, a character that is not hex, text
// after the closing brace, null) gives CO_E_CLASSSTRING and leaves the id
// untouched; a null id gives E_INVALIDARG.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT IIDFromString(LPCOLESTR text, IID* iid);

// The class id a ProgID names: the default value of HKCR\<ProgID>\CLSID in
// the caller's registry view, read as CLSIDFromString does. A ProgID that is
// not registered (or whose CLSID is not a class id text) gives
// CO_E_CLASSSTRING; E_INVALIDARG for null arguments.
HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* clsid);

namespace com {

// StringFromGUID2's text as a string.
std::u16string guid_text(REFGUID guid);

}  // namespace com
