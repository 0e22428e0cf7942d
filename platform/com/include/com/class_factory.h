#pragma once
// IClassFactory, the class object every in-process server hands out for
// each of its classes, and the exports COM looks for in such a server.

#include "com/unknown.h"

// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IClassFactory : public IUnknown {
public:
    // A new object as `iid`. With an outer object (aggregation) only
    // IID_IUnknown may be asked for, else CLASS_E_NOAGGREGATION.
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    // TRUE keeps the server loaded until a matching FALSE.
    virtual HRESULT LockServer(BOOL lock) = 0;
};

// The exports of an in-process server, as COM calls them.
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();
