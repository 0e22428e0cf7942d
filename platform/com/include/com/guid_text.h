#pragma once
// Making new GUIDs and writing them as text, as the system names machines
// and objects with them.

#include "com/guid.h"
#include "win32/types.h"

using LPOLESTR = WCHAR*;

// A new random (version 4) GUID from the platform's random source. S_OK, or
// E_POINTER for a null `guid`, or the random source's error as an HRESULT.
HRESULT CoCreateGuid(GUID* guid);

// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case, 38 characters
// and a NUL) and returns 39; a buffer of fewer than 39 characters (or null)
// gets nothing and returns 0.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity);
